// The start section: the tool server's first answer to `initialize`, its shared libraries and memory
#include "common.h"
#include "tool_server.h"

namespace batch_bench {
namespace {

struct Start {
  double ms = 0;
  int libraries = 0;
  double rss_mb = 0;
  // Set when the answer holds "result"; an error answer still leaves its time, library count and
  // memory filled in.
  bool ok = false;
};

// Starts `program --mcp-server`, sends `initialize` and times the first answer line; then
// counts the shared objects it has mapped and its resident memory.
Start start_server(const fs::path& program, const fs::path& home) {
  Start s;
  // The clock starts before the server is constructed, so the time covers making the pipes and
  // spawning the process too.
  const auto t0 = std::chrono::steady_clock::now();
  ToolServer server(program, home);
  if (!server.send_initialize()) return s;
  const std::string answer = server.answer_line(5);
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  s.ok = answer.find("\"result\"") != std::string::npos;
  // A library usually has several lines in maps, one per mapped segment; the set counts its path
  // once.
  std::set<std::string> libs;
  std::ifstream maps("/proc/" + server.pid() + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  s.libraries = static_cast<int>(libs.size());
  // Must be read while `server` is in scope: its destructor waits for the process, and /proc then
  // has no entry for it.
  s.rss_mb = status_kib("VmRSS", server.pid()) / 1024.0;
  return s;
}

}  // namespace

void section_start(const fs::path& program, const fs::path& reference, const fs::path& root, int runs) {
  // Asking for 5 runs still gives 15; asking for 20 gives 20.
  const int n = std::max(runs, 15);
  std::printf("\n== start: %s --mcp-server, the first answer to initialize, %d runs\n", program.c_str(), n);
  const fs::path home = root / "home-start";
  fs::create_directories(home);
  std::vector<double> ours, ref, ratio;
  Start last, ref_last;
  for (int r = 0; r < n; ++r) {
    auto one = [&] {
      last = start_server(program, home);
      if (last.ok) ours.push_back(last.ms);
    };
    auto other = [&] {
      if (reference.empty()) return;
      ref_last = start_server(reference, home);
      if (ref_last.ok) ref.push_back(ref_last.ms);
    };
    // This build goes first on even rounds and the reference on odd ones, so neither side always
    // gains from running second.
    if (r % 2 == 0) one(), other();
    else other(), one();
    if (!reference.empty() && ours.size() == ref.size() && !ours.empty()) ratio.push_back(ours.back() / ref.back());
  }
  // The times are spread over the runs that succeeded; the library count and memory come from the
  // last run alone.
  std::printf("this build: %s ms (goal <= 25), %d shared libraries, %.0f MB resident\n", spread(ours, "%.1f").c_str(),
              last.libraries, last.rss_mb);
  if (!reference.empty())
    std::printf("reference:  %s ms, %d shared libraries, %.0f MB resident; this/reference %s\n",
                spread(ref, "%.1f").c_str(), ref_last.libraries, ref_last.rss_mb, spread(ratio).c_str());
}

}  // namespace batch_bench
