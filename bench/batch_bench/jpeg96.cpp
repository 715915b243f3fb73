// The jpeg96 section: a 96 MP photo to JPEG against djpeg | cjpeg: its JPEG encodes and decodes counted, and the CPU
#include "common.h"

namespace batch_bench {

// Compresses one photo to JPEG inside this process and through the peers' pipeline in child
// processes, and compares the CPU time pair by pair. Our side is read from self_cpu and the peers'
// from children_cpu, so neither figure takes in the other's work. The encode and decode counts
// come from the global counters that the wrapped libjpeg start functions raise as compress_file
// runs.
void section_jpeg96(const fs::path& photo96, const fs::path& root, int runs, int quality) {
  std::printf(
      "\n== jpeg96: %s (%.1f MiB) JPEG to JPEG at quality %d against djpeg | cjpeg -sample 1x1 -baseline, %d pairs\n",
      photo96.filename().c_str(), file_length(photo96) / 1048576.0, quality, runs);
  std::vector<double> ratio, ours_cpu, peer_cpu;
  int encodes = 0, decodes = 0;
  std::uint64_t ours_bytes = 0;
  const fs::path peer_out = root / "jpeg96-peer.jpg";
  const Item peer{photo96, "djpeg|cjpeg", "jpeg", 0};
  paired(
      runs,
      [&](int r) {
        // The counters are process-wide, so they are zeroed before each run; the counts printed
        // are those of the last run, not a sum.
        jpeg_encodes = 0;
        jpeg_decodes = 0;
        const double c0 = self_cpu();  // the decode's thread too
        auto res = compress_file(photo96.string(), photo96.filename().string(),
                                 (root / ("jpeg96-ours-" + std::to_string(r))).string(),
                                 read_compression_options(file_options("jpeg", quality)));
        ours_cpu.push_back(self_cpu() - c0);
        encodes = jpeg_encodes;
        decodes = jpeg_decodes;
        if (res.ok()) ours_bytes = res->compressed_file_size;
      },
      [&](int) {
        const double c0 = children_cpu();
        run_ok(peer_argv(peer, peer_out, quality));
        peer_cpu.push_back(children_cpu() - c0);
      });
  // Both lists grow by one entry a run, so one index is one pair: 2.04 s against 2.00 s gives
  // 1.02, just within the goal.
  for (int r = 0; r < runs; ++r) ratio.push_back(ours_cpu[r] / peer_cpu[r]);
  std::printf("compress_file: %d JPEG encode%s (goal: one), %d decode%s; output %.1f MiB, the peers' %.1f MiB\n",
              encodes, encodes == 1 ? "" : "s", decodes, decodes == 1 ? "" : "s", ours_bytes / 1048576.0,
              file_length(peer_out) / 1048576.0);
  std::printf("cpu s ours %.3f peers %.3f; ratio ours/peers %s (goal <= 1.02)\n", median(ours_cpu), median(peer_cpu),
              spread(ratio).c_str());
}

}  // namespace batch_bench
