// The corpus section: a generated set (photos, screenshots, transparent PNGs) and a folder of real photos through
// compress_images on pools of 1, 2 and the machine's cores (at most 8), and the same files through
// the peers (cjpeg or djpeg | cjpeg, cwebp, pngquant --nofs) with as many processes and the same
// quantiser threads: CPU and wall ratios (median of pairs run in alternating order), the size
// ratio, and how many outputs are the peers' bytes exactly
#include "common.h"

namespace batch_bench {

void section_corpus(const std::vector<Item>& items, const fs::path& root, int runs, int quality) {
  double mp = 0;
  for (auto& it : items) mp += it.megapixels;
  std::printf("\n== corpus: %zu files, %.1f megapixels, quality %d, %d pairs\n", items.size(), mp, quality, runs);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> pools = {1, 2};
  if (cores > 2) pools.push_back(std::min(cores, MAX_POOL_THREADS));
  for (unsigned p : pools) {
    std::vector<std::string> dropped;
    const std::vector<Item> all = items;
    const std::vector<Item> set = p > 2 ? without_dominant(all, &dropped) : all;
    if (!dropped.empty()) {
      std::printf("pool %u leaves out the dominant file%s:", p, dropped.size() == 1 ? "" : "s");
      for (const auto& d : dropped) std::printf(" %s", d.c_str());
      std::printf("\n");
    }
    const std::vector<Item>& used = set;
    std::vector<double> cpu, wall;
    Run ours_last, peers_last;
    std::vector<Run> ours_runs(runs), peer_runs(runs);
    paired(
        runs,
        [&](int r) {
          fs::path o = root / ("ours-" + std::to_string(p) + "-" + std::to_string(r));
          ours_runs[r] = run_ours(used, o, p, quality);
        },
        [&](int r) {
          fs::path o = root / ("peer-" + std::to_string(p) + "-" + std::to_string(r));
          peer_runs[r] = run_peers(used, o, p, quality);
        });
    for (int r = 0; r < runs; ++r) {
      cpu.push_back(ours_runs[r].cpu / peer_runs[r].cpu);
      wall.push_back(ours_runs[r].wall / peer_runs[r].wall);
    }
    const Run& o = ours_runs.back();
    const Run& q = peer_runs.back();
    int compared = 0, identical = 0;
    std::map<std::string, std::pair<int, int>> by_peer;
    for (size_t i = 0; i < used.size(); ++i) {
      if (!o.encoded[i] || o.outputs[i].empty() || q.outputs[i].empty()) continue;
      ++compared;
      const bool same = file_bytes(o.outputs[i]) == file_bytes(q.outputs[i]);
      identical += same;
      auto& c = by_peer[used[i].peer];
      ++c.second;
      c.first += same;
    }
    std::vector<double> ours_cpu, peer_cpu;
    for (int r = 0; r < runs; ++r) ours_cpu.push_back(ours_runs[r].cpu), peer_cpu.push_back(peer_runs[r].cpu);
    std::printf("pool %u: cpu s ours %.2f peers %.2f; ratio ours/peers cpu %s, wall %s, size %.3f\n", p,
                median(ours_cpu), median(peer_cpu), spread(cpu).c_str(), spread(wall).c_str(),
                static_cast<double>(o.bytes) / static_cast<double>(q.bytes));
    std::printf("        the peers' bytes exactly: %d of %d compared (", identical, compared);
    bool first = true;
    for (auto& [peer, c] : by_peer) {
      std::printf("%s%s %d/%d", first ? "" : ", ", peer.c_str(), c.first, c.second);
      first = false;
    }
    std::printf(")\n");
    for (int r = 0; r + 1 < runs; ++r) {
      std::error_code ec;
      fs::remove_all(root / ("ours-" + std::to_string(p) + "-" + std::to_string(r)), ec);
      fs::remove_all(root / ("peer-" + std::to_string(p) + "-" + std::to_string(r)), ec);
    }
  }
}

}  // namespace batch_bench
