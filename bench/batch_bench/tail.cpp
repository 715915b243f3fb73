// The tail section: 40 mixed files without a dominant one on 8 workers against the ideal max(total CPU / 8, largest)
#include "common.h"

namespace batch_bench {
namespace {

// When the last of `times` ends on `workers`, each taking the next file in `order` as it frees.
double makespan(const std::vector<double>& times, const std::vector<size_t>& order, unsigned workers) {
  std::vector<double> free_at(workers, 0.0);
  for (size_t i : order) {
    auto w = std::min_element(free_at.begin(), free_at.end());
    *w += times[i];
  }
  return *std::max_element(free_at.begin(), free_at.end());
}

}  // namespace

void section_tail(const std::vector<Item>& pool_items, const fs::path& root, int runs, int quality) {
  constexpr unsigned kWorkers = 8;
  std::vector<Item> items(pool_items.begin(), pool_items.begin() + std::min<size_t>(40, pool_items.size()));
  std::printf("\n== tail: %zu mixed files on %u workers, %d runs\n", items.size(), kWorkers, runs);
  json opts = {{"quality", quality}, {"outputMode", "folder"}, {"onlyIfSmaller", false}};
  // Each file alone, as a worker of the batch runs it (one quantiser thread).
  std::vector<double> times(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<double> t;
    for (int r = 0; r < std::max(3, runs / 2); ++r) {
      const double c0 = self_cpu();
      auto res = compress_images(nullptr, batch_files({items[i]}),
                                 (root / ("tail-one-" + std::to_string(i) + "-" + std::to_string(r))).string(), opts,
                                 quiet_hooks(1));
      t.push_back(self_cpu() - c0);
    }
    times[i] = median(t);
  }
  double total = 0, largest = 0;
  for (double t : times) total += t, largest = std::max(largest, t);
  const double ideal = std::max(total / kWorkers, largest);
  std::vector<double> walls, busy;
  for (int r = 0; r < runs; ++r) {
    const double t0 = now_s(), c0 = self_cpu();
    auto res = compress_images(nullptr, batch_files(items), (root / ("tail-" + std::to_string(r))).string(), opts,
                               quiet_hooks(kWorkers));
    walls.push_back(now_s() - t0);
    busy.push_back((self_cpu() - c0) / walls.back());
  }
  // The same file times run in the list's order, and in the order the pool starts them.
  std::vector<size_t> listed(items.size()), dispatched;
  std::vector<double> work(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    listed[i] = i;
    work[i] = estimate_job(items[i].path.string(),
                           read_compression_options(json{{"outputFormat", items[i].format}, {"quality", quality}}))
                  .work;
  }
  dispatched = listed;
  std::stable_sort(dispatched.begin(), dispatched.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
  std::vector<size_t> longest = listed;  // by the times themselves
  std::stable_sort(longest.begin(), longest.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });
  std::vector<double> ratio;
  for (double w : walls) ratio.push_back(w / ideal);
  std::printf("files alone: %.1f s of CPU in all, the largest %.2f s (%.1f %% of it); ideal %.2f s\n", total, largest,
              100 * largest / total, ideal);
  std::printf(
      "with these file times on %u free workers: the pool's order %.3f x the ideal (goal <= 1.05); list order "
      "%.3f x, longest first %.3f x\n",
      kWorkers, makespan(times, dispatched, kWorkers) / ideal, makespan(times, listed, kWorkers) / ideal,
      makespan(times, longest, kWorkers) / ideal);
  std::printf(
      "batch wall %s s: %s x the ideal (goal <= 1.05; on a loaded machine the wall says more of the load); "
      "cores busy on average %s of %u\n",
      spread(walls, "%.2f").c_str(), spread(ratio).c_str(), spread(busy, "%.1f").c_str(), kWorkers);
}

}  // namespace batch_bench
