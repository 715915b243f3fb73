// The jpeg24 section: a 24 MP JPEG to JPEG against djpeg | cjpeg -sample 1x1 -baseline at the same quality
#include "common.h"

namespace batch_bench {

void section_jpeg24(const fs::path& photo24, const fs::path& root, int runs, int quality) {
  std::printf("\n== jpeg24: %s, JPEG to JPEG at quality %d against djpeg | cjpeg -sample 1x1 -baseline, %d pairs\n",
              photo24.filename().c_str(), quality, runs);
  std::vector<double> ratio, ours_cpu, peer_cpu;
  fs::path ours_out, peer_out = root / "jpeg24-peer.jpg";
  const Item peer{photo24, "djpeg|cjpeg", "jpeg", 0};
  paired(
      runs,
      [&](int r) {
        fs::path dir = root / ("jpeg24-ours-" + std::to_string(r));
        // The process's CPU: the decode runs on a thread of its own beside the encode.
        const double c0 = self_cpu();
        auto res = compress_file(photo24.string(), photo24.filename().string(), dir.string(),
                                 read_compression_options(file_options("jpeg", quality)));
        ours_cpu.push_back(self_cpu() - c0);
        if (res.ok()) ours_out = res->compressed_file_path;
      },
      [&](int) {
        const double c0 = children_cpu();
        run_ok(peer_argv(peer, peer_out, quality));
        peer_cpu.push_back(children_cpu() - c0);
      });
  for (int r = 0; r < runs; ++r) ratio.push_back(ours_cpu[r] / peer_cpu[r]);
  const bool same = !ours_out.empty() && file_bytes(ours_out) == file_bytes(peer_out);
  std::printf("cpu s ours %.3f peers %.3f; ratio ours/peers %s (goal <= 1.02); bytes identical: %s\n", median(ours_cpu),
              median(peer_cpu), spread(ratio).c_str(), same ? "yes" : "NO");
}

}  // namespace batch_bench
