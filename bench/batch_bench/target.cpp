// The target section: the real photos to JPEG, WebP and PNG with a target size of 200 KB and of 50 KB: how many
// outputs meet it, how many answers say they are over it, and the wall time against the plain
// encode of the same batch (no target) on the default pool (median of pairs)
#include "common.h"

namespace batch_bench {
namespace {

struct TargetRun {
  double wall = 0;
  int met = 0, marked = 0, files = 0;
};

TargetRun run_target(const std::vector<Item>& items, const fs::path& out, const std::string& format, int quality,
                     std::uint64_t target) {
  json opts = file_options(format, quality);
  if (target > 0) opts.update({{"targetSizeMode", true}, {"targetSizeMB", static_cast<double>(target) / (1 << 20)}});
  json files = json::array();
  for (const auto& it : items) files.push_back(json{{"path", it.path.string()}, {"name", it.path.filename().string()}});
  const unsigned pool = std::min(std::max(1u, std::thread::hardware_concurrency()), MAX_POOL_THREADS);
  const double t0 = now_s();
  auto r = compress_images(nullptr, files, out.string(), opts, quiet_hooks(pool));
  TargetRun run;
  run.wall = now_s() - t0;
  if (!r.ok()) return run;
  for (const auto& res : (*r)["results"]) {
    if (!res.value("success", false)) continue;
    ++run.files;
    if (target > 0 && res.value("compressedFileSize", ~std::uint64_t{0}) <= target) ++run.met;
    if (res.value("targetSizeMissed", false)) ++run.marked;
  }
  return run;
}

}  // namespace

void section_target(const std::vector<Item>& real, const fs::path& root, int runs, int quality) {
  std::printf("\n== target: %zu real photos at quality %d with a target size, against the plain encode, %d pairs\n",
              real.size(), quality, runs);
  if (real.empty()) return;
  int k = 0;
  for (const char* format : {"jpeg", "webp", "png"}) {
    for (std::uint64_t target : {std::uint64_t{200} << 10, std::uint64_t{50} << 10}) {
      std::vector<double> ratio, with, plain;
      TargetRun last;
      paired(
          runs,
          [&](int) {
            last = run_target(real, root / ("target-" + std::to_string(k++)), format, quality, target);
            with.push_back(last.wall);
          },
          [&](int) {
            plain.push_back(run_target(real, root / ("target-" + std::to_string(k++)), format, quality, 0).wall);
          });
      for (size_t r = 0; r < with.size(); ++r) ratio.push_back(with[r] / plain[r]);
      std::printf(
          "%-4s %3llu KB: %d of %d meet it, %d answers say over it (of %d over); wall s %.2f vs plain %.2f, "
          "ratio %s\n",
          format, static_cast<unsigned long long>(target >> 10), last.met, last.files, last.marked,
          last.files - last.met, median(with), median(plain), spread(ratio, "%.2f").c_str());
    }
  }
}

}  // namespace batch_bench
