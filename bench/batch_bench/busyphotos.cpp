// The busyphotos section: 24 photos of 6 MP to JPEG on the default pool beside 8 busy processes started here, against
// djpeg | cjpeg by 8 beside the same load: wall and CPU ratios
#include "common.h"
#include "pairs.h"

namespace batch_bench {
namespace {

// The one-minute load average, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "-" : one;
}

}  // namespace

// 24 photos of 6 MP, JPEG to JPEG, on the default pool beside 8 busy processes, against
// djpeg | cjpeg 8 at a time beside the same load.
void section_busy_photos(const std::vector<Item>& real, const fs::path& root, int runs, int quality) {
  constexpr unsigned kBusy = 8, kPeers = 8;
  constexpr std::size_t kPhotos = 24;
  std::vector<fs::path> made;
  const fs::path folder = root / "photos6";
  fs::create_directories(folder);
  for (const auto& it : real) {
    if (made.size() >= kPhotos) break;
    if (it.peer == "pngquant") continue;
    // Appended, not "p" + ...: GCC 12 at -O3 warns (-Wrestrict) on a one-letter literal put before a string.
    std::string name = "p";
    name += std::to_string(made.size());
    name += ".jpg";
    const fs::path dest = folder / name;
    if (make_large_photo(it.path, 3000, 2000, 3ull << 20, dest)) made.push_back(dest);
  }
  if (made.empty()) return;
  std::vector<Item> items;
  for (std::size_t i = 0; i < kPhotos; ++i) {  // fewer real photos: the first ones again, as copies
    const fs::path p = i < made.size() ? made[i] : folder / ('p' + std::to_string(i) + ".jpg");
    std::error_code ec;
    if (i >= made.size()) fs::copy_file(made[i % made.size()], p, ec);
    items.push_back({p, "djpeg|cjpeg", "jpeg", 6.0});
  }
  std::printf(
      "\n== busyphotos: %zu photos of 6 MP to JPEG at quality %d on the default pool beside %u busy processes, "
      "against djpeg | cjpeg by %u, %d pairs\n",
      items.size(), quality, kBusy, kPeers, runs);
  PairFigures f;
  const std::string load_before = load_average();
  {
    BusyLoad load(kBusy);
    f = pair_runs(runs, items, root, "photos6", 0, kPeers, quality, nullptr, nullptr, &load);
  }
  const std::string load_after = load_average();
  std::printf("wall s ours %s, peers %s; ratio ours/peers wall %s (goal <= 1.2), cpu %s\n",
              spread(f.ours_wall, "%.2f").c_str(), spread(f.peer_wall, "%.2f").c_str(), spread(f.wall).c_str(),
              spread(f.cpu).c_str());
  // Where the machine has other work too, what our side and the busy processes get together can
  // differ between the sides, not only how it is split between them.
  std::printf("  cores had: ours %s with the busy processes %s beside; the peers %s with %s beside\n",
              spread(f.ours_cores, "%.2f").c_str(), spread(f.busy_beside_ours, "%.2f").c_str(),
              spread(f.peer_cores, "%.2f").c_str(), spread(f.busy_beside_peers, "%.2f").c_str());
  // The scheduler shares the cores out by runnable thread: our pool's workers against the busy
  // processes and the peers' pipelines (two processes a file) against the same. The pool is
  // bounded by the usable cores and MAX_POOL_THREADS, so no larger pool is timed here.
  std::printf("  our pool: %u workers (the usable cores, at most %u); the peers: %u pipelines of 2 processes\n",
              std::min(usable_cpus(), MAX_POOL_THREADS), MAX_POOL_THREADS, kPeers);
  print_net(f);
  std::printf("  the machine's load (1 min) before and after: %s, %s\n", load_before.c_str(), load_after.c_str());
}

}  // namespace batch_bench
