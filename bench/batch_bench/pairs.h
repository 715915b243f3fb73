#pragma once
// Ours against the peers in pairs of runs, with what the peers' process starts alone cost.
#include "common.h"

namespace batch_bench {

struct PairFigures {
  std::vector<double> wall, cpu, ours_wall, peer_wall;
  // Against the peers less what their process starts alone cost in the same pair.
  std::vector<double> net_wall, net_cpu, start_wall, start_share;  // "-": the starts were nearly all of it
  // With a load beside: the cores each side and the busy processes beside it had on average.
  std::vector<double> ours_cores, peer_cores, busy_beside_ours, busy_beside_peers;
};

// `n` files made of `distinct` different ones (copies of them beyond), named by their index.
std::vector<Item> copies_of(const std::vector<fs::path>& distinct, std::size_t n, const fs::path& folder,
                            const std::string& peer, const std::string& format, double megapixels);
Run run_peers_xargs(const std::vector<Item>& items, const fs::path& out, unsigned procs, int quality,
                    bool starts_only = false);
PairFigures pair_runs(int runs, const std::vector<Item>& items, const fs::path& root, const std::string& tag,
                      unsigned pool, unsigned procs, int quality, std::uint64_t* ours_bytes = nullptr,
                      std::uint64_t* peer_bytes = nullptr, const BusyLoad* load = nullptr);
void print_net(const PairFigures& f);

}  // namespace batch_bench
