// The busy section: the same 40 files on the default pool beside 8 busy normal-priority processes started here,
// against the peers by 8 processes at a time (as xargs -P8) beside the same load: wall ratio
#include "common.h"

namespace batch_bench {

// Measures the set twice, quiet first and then loaded, so that the loaded ratio can be read
// against a quiet one from the same files. Each pass stores one Run per pair index through paired,
// and only afterwards turns them into ratios and spreads. Sets of fewer than 40 items are used
// whole.
void section_busy(const std::vector<Item>& mixed, const fs::path& root, int runs, int quality) {
  constexpr unsigned kBusy = 8, kPeers = 8;
  std::vector<Item> items(mixed.begin(), mixed.begin() + std::min<size_t>(40, mixed.size()));
  std::printf("\n== busy: %zu mixed files on the default pool beside %u busy processes, %d pairs\n", items.size(),
              kBusy, runs);
  for (const bool loaded : {false, true}) {
    std::vector<Run> ours_runs(runs), peer_runs(runs);
    {
      // This block bounds the life of the load: where it is started it spans every pair of the
      // pass, and it is destroyed before the figures are worked out.
      std::optional<BusyLoad> load;
      if (loaded) load.emplace(kBusy);
      paired(
          runs,
          [&](int r) {
            ours_runs[r] =
                run_ours(items, root / ("busy-ours-" + std::to_string(loaded) + std::to_string(r)), 0, quality);
          },
          [&](int r) {
            peer_runs[r] =
                run_peers(items, root / ("busy-peer-" + std::to_string(loaded) + std::to_string(r)), kPeers, quality);
          });
    }
    std::vector<double> wall, ours_wall, peer_wall, ours_cores, peer_cores;
    for (int r = 0; r < runs; ++r) {
      // Dividing within a pair compares two runs made one after the other, so slow drift of the
      // machine weighs less.
      wall.push_back(ours_runs[r].wall / peer_runs[r].wall);
      ours_wall.push_back(ours_runs[r].wall);
      peer_wall.push_back(peer_runs[r].wall);
      // CPU seconds over wall seconds give the average cores in use: 12 s of CPU in 3 s of wall is
      // 4 cores.
      ours_cores.push_back(ours_runs[r].cpu / ours_runs[r].wall);
      peer_cores.push_back(peer_runs[r].cpu / peer_runs[r].wall);
    }
    std::printf("%s: wall s ours %s, peers %s; ratio ours/peers wall %s%s; cores on average ours %s, peers %s\n",
                loaded ? "beside 8 busy processes" : "quiet", spread(ours_wall, "%.2f").c_str(),
                spread(peer_wall, "%.2f").c_str(), spread(wall).c_str(), loaded ? " (goal <= 1.2)" : "",
                spread(ours_cores, "%.2f").c_str(), spread(peer_cores, "%.2f").c_str());
  }
}

}  // namespace batch_bench
