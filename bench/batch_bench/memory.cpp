// The memory section: the peak memory of one worker per decoded image (width x height x 4), JPEG, PNG and WebP output
#include "common.h"

namespace batch_bench {
namespace {

// One file through compress_file in a process of its own: the peak beside what the process held before.
struct Peak {
  std::uint64_t before_kib = 0, peak_kib = 0, width = 0, height = 0;
  bool ok = false;
};

Peak child_peak(const fs::path& self, const fs::path& photo, const std::string& format, int quality,
                const fs::path& out) {
  Peak p;
  auto r = run_process({self.string(), "--child-peak", photo.string(), format, std::to_string(quality), out.string()});
  if (!r.ok() || !r->success()) return p;
  std::istringstream in(r->out);
  p.ok = static_cast<bool>(in >> p.before_kib >> p.peak_kib >> p.width >> p.height);
  return p;
}

}  // namespace

int child_peak_main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string photo = argv[2], format = argv[3], out = argv[5];
  const int quality = std::atoi(argv[4]);
  auto h = read_image_header_file(photo);
  if (!h.ok()) return 1;
  const std::uint64_t before = status_kib("VmRSS");
  auto r = compress_file(photo, fs::path(photo).filename().string(), out,
                         read_compression_options(file_options(format, quality)));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%llu %llu %u %u\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(status_kib("VmHWM")), h->width, h->height);
  return 0;
}

void section_memory(const fs::path& self, const fs::path& photo24, const fs::path& root, int quality) {
  std::printf("\n== memory: the peak of one worker on %s per decoded image (width x height x 4)\n",
              photo24.filename().c_str());
  for (const auto& [format, goal] : {std::pair<std::string, double>{"jpeg", 1.1}, {"png", 1.1}, {"webp", 2.5}}) {
    std::vector<double> ratios;
    Peak p;
    for (int r = 0; r < 3; ++r) {  // memory hardly varies; three runs show it
      p = child_peak(self, photo24, format, quality, root / ("memory-" + format + "-" + std::to_string(r)));
      if (!p.ok) break;
      ratios.push_back(static_cast<double>(p.peak_kib - std::min(p.peak_kib, p.before_kib)) * 1024.0 /
                       (4.0 * static_cast<double>(p.width * p.height)));
    }
    if (!p.ok) {
      std::printf("%-5s failed\n", format.c_str());
      continue;
    }
    std::printf("%-5s peak %.0f MB beside %.0f MB held before: %s x the decoded image (goal <= %.1f)\n", format.c_str(),
                (p.peak_kib - p.before_kib) / 1024.0, p.before_kib / 1024.0, spread(ratios).c_str(), goal);
  }
}

}  // namespace batch_bench
