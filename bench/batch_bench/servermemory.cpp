// The servermemory section: the peak of one worker inside the tool server (compress_media), per decoded image
#include "common.h"
#include "tool_server.h"

namespace batch_bench {

// The peak of one worker inside the tool server, per decoded image (width x height x 4).
void section_server_memory(const fs::path& program, const fs::path& photo24, const fs::path& root, int quality) {
  auto h = read_image_header_file(photo24);
  if (!h.ok()) return;
  std::printf("\n== server memory: %s --mcp-server, compress_media on %s, peak per decoded image (w x h x 4)\n",
              program.filename().c_str(), photo24.filename().c_str());
  const fs::path home = root / "home-memory";
  fs::create_directories(home);
  const double decoded = 4.0 * h->width * h->height;
  for (const auto& [format, goal] : {std::pair<std::string, double>{"jpeg", 1.1}, {"png", 1.1}, {"webp", 2.5}}) {
    std::vector<double> ratios;
    ServerPeak p;
    for (int r = 0; r < 3; ++r) {
      json args = file_options(format, quality);
      args["filePath"] = photo24.string();
      args["outputPath"] = (root / ("server-memory-" + format + "-" + std::to_string(r))).string();
      p = server_peak(program, home, args);
      if (!p.ok) break;
      ratios.push_back(static_cast<double>(p.peak_kib - std::min(p.peak_kib, p.before_kib)) * 1024.0 / decoded);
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
