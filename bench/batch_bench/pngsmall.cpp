// The pngsmall section: 3,000 small PNGs (--small N) to PNG on 8 workers against pngquant by 8: CPU and size ratios
// (these three also time the peers' process starts alone in each pair, and give the ratios
// against the peers less them)
#include "common.h"
#include "pairs.h"

namespace batch_bench {

// Many small PNGs (screenshots and transparent pictures of 0.1-0.2 MP) to PNG on 8 workers
// against pngquant in as many processes: CPU and size.
void section_png_small(const fs::path& root, int runs, int quality, std::size_t count) {
  constexpr unsigned kWorkers = 8;
  const fs::path made = root / "pngsmall-made";
  fs::create_directories(made);
  std::vector<fs::path> distinct;
  for (unsigned i = 0; i < 24; ++i) {
    const fs::path dest = made / ('n' + std::to_string(i) + ".png");
    if (write_png(dest, i % 2 ? screenshot(480, 320, 40 + i) : transparent(400, 300, 40 + i))) distinct.push_back(dest);
  }
  const std::vector<Item> items = copies_of(distinct, count, root / "pngsmall", "pngquant", "png", 0.15);
  std::printf("\n== pngsmall: %zu small PNGs to PNG on %u workers against pngquant by %u, %d pairs\n", items.size(),
              kWorkers, kWorkers, runs);
  std::uint64_t ours_bytes = 0, peer_bytes = 0;
  const PairFigures f = pair_runs(runs, items, root, "pngsmall", kWorkers, kWorkers, quality, &ours_bytes, &peer_bytes);
  std::printf("ratio ours/pngquant cpu %s (goal <= 1.0), wall %s; size %.3f\n", spread(f.cpu).c_str(),
              spread(f.wall).c_str(), static_cast<double>(ours_bytes) / static_cast<double>(peer_bytes));
  print_net(f);
}

}  // namespace batch_bench
