// The smallfiles section: 3,000 JPEGs of 0.3 MP (--small N) on 4 workers beside a writer started here that keeps the
// disk busy, against djpeg | cjpeg by 4: wall ratio (ours are synced before the batch answers)
#include "common.h"
#include "pairs.h"

namespace batch_bench {
namespace {

// A process that keeps the disk busy, as a neighbour copying or backing up files does: 1 MiB
// writes to a file in `folder`, its data synced every 16 MiB, rewritten from the start at 512 MiB.
struct DiskBusyWriter {
  pid_t pid = -1;
  explicit DiskBusyWriter(const fs::path& folder) {
    const std::string path = (folder / "disk-busy.bin").string();
    std::vector<char> block(1 << 20);  // made before the fork: the child only makes system calls
    std::mt19937 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    pid = ::fork();
    if (pid != 0) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t written = 0;; written += block.size()) {
      if (written >= (512u << 20)) {
        (void)::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
        written = 0;
      }
      if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
      if (written % (16u << 20) == 0) ::fdatasync(fd);
    }
  }
  ~DiskBusyWriter() {
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

// Many small JPEGs (0.3 MP) on 4 workers beside a writer that keeps the disk busy, against
// djpeg | cjpeg by 4 beside the same writer. Ours are on the disk when the batch answers.
void section_small_files(const fs::path& root, int runs, int quality, std::size_t count) {
  constexpr unsigned kWorkers = 4;
  const fs::path made = root / "small-made";
  fs::create_directories(made);
  std::vector<fs::path> distinct;
  for (unsigned i = 0; i < 24; ++i) {
    Pixels p = photo(640, 480, 300 + i);
    DecodedImage img;
    img.width = p.w;
    img.height = p.h;
    img.color = ColorType::RGB8;
    img.data.assign(p.data.begin(), p.data.end());
    auto bytes = encode_image_bytes(img, ImageFormat::JPEG, 92);
    if (!bytes.ok()) continue;
    const fs::path dest = made / ('s' + std::to_string(i) + ".jpg");
    if (atomic_write(dest, *bytes).ok()) distinct.push_back(dest);
  }
  const std::vector<Item> items = copies_of(distinct, count, root / "small", "djpeg|cjpeg", "jpeg", 0.3);
  std::printf(
      "\n== smallfiles: %zu JPEGs of 0.3 MP to JPEG on %u workers beside a writer keeping the disk busy, "
      "against djpeg | cjpeg by %u, %d pairs\n",
      items.size(), kWorkers, kWorkers, runs);
  PairFigures f;
  {
    DiskBusyWriter writer(root);
    f = pair_runs(runs, items, root, "small", kWorkers, kWorkers, quality);
  }
  std::error_code ec;
  fs::remove(root / "disk-busy.bin", ec);
  std::printf("wall s ours %s, peers %s; ratio ours/peers wall %s (goal <= 1.1), cpu %s\n",
              spread(f.ours_wall, "%.2f").c_str(), spread(f.peer_wall, "%.2f").c_str(), spread(f.wall).c_str(),
              spread(f.cpu).c_str());
  print_net(f);
}

}  // namespace batch_bench
