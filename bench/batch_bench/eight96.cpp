// The eight96 section: eight 96 MP JPEGs on the default pool: the peak memory, and the peak under a small budget
#include "common.h"

namespace batch_bench {

// Measures how much memory a batch of eight copies of one photo adds, once with the default budget
// and once with 1 GiB. section_eight96 makes the copies and starts this same program with
// --child-batch; child_batch_main compresses them and prints six numbers, which the section reads
// back by position, so the two formats must change together. Each budget gets a process of its own
// because VmHWM is a high-water mark: a first batch's peak would still show in the second's
// figure.
int child_batch_main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::uint64_t budget = std::strtoull(argv[2], nullptr, 10);
  const std::string out = argv[3];
  json files = json::array();
  for (int i = 4; i < argc; ++i)
    files.push_back(json{{"path", argv[i]}, {"name", fs::path(argv[i]).filename().string()}});
  BatchHooks hooks = quiet_hooks(0);
  unsigned pool = 0;
  hooks.on_pool_size = [&](unsigned p) { pool = p; };
  // Zero leaves the hook unset, and the limit reported is then that of the process-wide budget.
  if (budget) hooks.memory_budget = std::make_shared<MemoryBudget>(budget);
  const std::uint64_t limit = budget ? budget : MemoryBudget::process().limit();
  const std::uint64_t before = status_kib("VmRSS");
  const double t0 = now_s();
  auto r = compress_images(nullptr, files, out, json{{"quality", 75}}, hooks);
  if (!r.ok()) return 1;
  std::printf("%llu %llu %u %llu %.2f %d\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(status_kib("VmHWM")), pool, static_cast<unsigned long long>(limit),
              now_s() - t0, (*r)["successfulCompressionsCount"].get<int>());
  return 0;
}

void section_eight96(const fs::path& self, const fs::path& photo96, const fs::path& root) {
  std::printf("\n== eight96: eight copies of %s (%.1f MiB) on the default pool\n", photo96.filename().c_str(),
              file_length(photo96) / 1048576.0);
  std::vector<std::string> copies;
  for (int i = 0; i < 8; ++i) {
    fs::path c = root / ("big" + std::to_string(i) + ".jpg");
    std::error_code ec;
    fs::copy_file(photo96, c, fs::copy_options::overwrite_existing, ec);
    copies.push_back(c.string());
  }
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
    std::vector<std::string> argv = {self.string(), "--child-batch", std::to_string(budget),
                                     (root / ("eight96-" + std::to_string(budget))).string()};
    argv.insert(argv.end(), copies.begin(), copies.end());
    auto r = run_process(argv);
    unsigned long long before = 0, peak = 0, limit = 0;
    unsigned pool = 0;
    double secs = 0;
    int ok = 0;
    // The output is parsed only after a clean exit, and fewer than six numbers also count as a
    // failure; the next budget still runs.
    if (!r.ok() || !r->success() ||
        std::sscanf(r->out.c_str(), "%llu %llu %u %llu %lf %d", &before, &peak, &pool, &limit, &secs, &ok) != 6) {
      std::printf("failed\n");
      continue;
    }
    // Both figures are in KiB: a growth of 2,097,152 KiB prints as 2.15 GB and 2.00 GiB.
    const double gb = (peak - before) * 1024.0 / 1e9;
    std::printf("%s: pool %u, %d done in %.1f s, peak %.2f GB (%.2f GiB) beside %.0f MB; budget %.2f GiB: %s\n",
                budget ? "a 1 GiB budget" : "the default budget", pool, ok, secs, gb, (peak - before) / 1048576.0,
                before / 1024.0, limit / 1073741824.0,
                (peak - before) * 1024.0 <= static_cast<double>(limit) ? "within" : "ABOVE");
    if (!budget) std::printf("        goal: under 3 GB\n");
  }
  for (const auto& c : copies) fs::remove(c);
}

}  // namespace batch_bench
