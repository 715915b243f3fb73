// The png8 section: the PNG files to PNG on 8 workers against pngquant in as many processes
#include "common.h"

namespace batch_bench {

// PNG to PNG alone on 8 workers against pngquant in as many processes (one quantiser thread each).
void section_png8(const std::vector<Item>& items, const fs::path& root, int runs, int quality) {
  constexpr unsigned kWorkers = 8;
  std::vector<Item> pngs;
  for (const auto& it : items)
    if (it.peer == "pngquant") pngs.push_back(it);
  pngs = without_dominant(pngs, nullptr);
  std::printf("\n== png8: %zu PNG files to PNG on %u workers against pngquant, %d pairs\n", pngs.size(), kWorkers,
              runs);
  std::vector<double> cpu, ours_cpu, peer_cpu;
  std::vector<Run> ours_runs(runs), peer_runs(runs);
  paired(
      runs, [&](int r) { ours_runs[r] = run_ours(pngs, root / ("png8-ours-" + std::to_string(r)), kWorkers, quality); },
      [&](int r) { peer_runs[r] = run_peers(pngs, root / ("png8-peer-" + std::to_string(r)), kWorkers, quality); });
  for (int r = 0; r < runs; ++r) {
    cpu.push_back(ours_runs[r].cpu / peer_runs[r].cpu);
    ours_cpu.push_back(ours_runs[r].cpu), peer_cpu.push_back(peer_runs[r].cpu);
  }
  std::printf("cpu s ours %.2f pngquant %.2f; ratio ours/pngquant %s (goal <= 1.05)\n", median(ours_cpu),
              median(peer_cpu), spread(cpu).c_str());
}

}  // namespace batch_bench
