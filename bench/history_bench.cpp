// Recording a batch in the history with 0, 10,000 and 100,000 records already
// stored: the first append of a process, appends per second and the peak memory of
// one append, set against the same append made as a whole read-change-rewrite of the
// file (what a rating did); and the edits as they are made now, a rating and the
// upload marks of 10 batches streamed through the file, beside a `cp` of the file.
// The records are shaped like a watched photo's. HOME is a temporary folder.
//
//   history_bench [--appends N] [--sizes A,B,...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/subprocess.h"
#include "services/history_store.h"

using namespace qv;

namespace {

using Clock = std::chrono::steady_clock;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::strtol(line.c_str() + k.size(), nullptr, 10);
  return 0;
}

// Sets the peak resident size back to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

json record(std::size_t i) {
  json file = json::object();
  file["actualOutputFormat"] = "jpeg";
  file["compressedFilePath"] = "/home/someone/Pictures/Incoming/compressed/IMG_" + std::to_string(100000 + i) + ".jpeg";
  file["compressedFileSize"] = 412345 + i;
  file["durationMs"] = 183;
  file["originalFileName"] = "IMG_" + std::to_string(100000 + i) + ".jpg";
  file["originalFileSize"] = 1523456 + i;
  file["reason"] = "";
  file["savedPercentage"] = 72.9;
  file["skipped"] = false;
  file["sourcePath"] = "/home/someone/Pictures/Incoming/IMG_" + std::to_string(100000 + i) + ".jpg";
  file["success"] = true;
  json b = json::object();
  b["averageCompressionRatio"] = 72.9;
  b["batchId"] = "batch_" + std::to_string(1760000000000 + i);
  b["durationSeconds"] = 1.21;
  b["failedCount"] = 0;
  b["fileCount"] = 1;
  b["files"] = json::array({file});
  b["isCancelled"] = false;
  b["isWatchBatch"] = true;
  b["osInfo"] = build_os_info();
  b["reasons"] = json::array();
  b["savingsPercentage"] = 72.9;
  b["skippedCount"] = 0;
  b["status"] = "completed";
  b["successCount"] = 1;
  b["synced"] = false;
  b["timestamp"] = 1760000000000 + i;
  b["totalCompressedSize"] = 412345 + i;
  b["totalOriginalSize"] = 1523456 + i;
  b["totalSavedBytes"] = 1111111;
  b["totalTimeTakenSeconds"] = 1.21;
  b["userId"] = "anonymous";
  return b;
}

// A history of n records, written as the store writes it, by a child process, so
// the text never adds to the memory measured here.
void seed(std::size_t n) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) text += ',';
      text += record(i).dump();
    }
    text += ']';
    ::_exit(atomic_write(history_file_path(), text, 0600) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::exit(1);
}

struct Row {
  std::size_t stored = 0;
  double first_ms = 0, per_second = 0, rewrite_ms = 0;
  long peak_kb = 0, rewrite_peak_kb = 0;  // above the resident size before
  long peak_total_kb = 0;                 // the process's peak during one append
  double cp_ms = 0, cp_sync_ms = 0, write_sync_ms = 0, rate_ms = 0, marks_ms = 0;
  long rate_peak_total_kb = 0;  // the process's peak during the streamed rating
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A streamed edit of the batches named `ids`, as a rating or the upload marks make it.
void edit(const std::vector<std::string>& ids, const char* key, const json& value) {
  Status st = edit_history_records(
      [&](std::string_view text) {
        return may_hold_text(text, "batchId",
                             [&](std::string_view v) { return std::find(ids.begin(), ids.end(), v) != ids.end(); });
      },
      [&](json& b) {
        const json* id = find_member(b, "batchId");
        if (!id || !id->is_string() || std::find(ids.begin(), ids.end(), id->get<std::string>()) == ids.end())
          return false;
        b[key] = value;
        return true;
      });
  if (!st) {
    std::fprintf(stderr, "the edit failed: %s\n", st.error().c_str());
    std::exit(1);
  }
}

std::string id_of(std::size_t i) { return record(i)["batchId"].get<std::string>(); }

Row run(std::size_t stored, int appends, const fs::path& home) {
  Row row;
  row.stored = stored;
  fs::remove(home / ".quorvane-history.json");
  seed(stored);
  // The first append of a process walks the file once to find its end.
  auto t0 = Clock::now();
  append_history_batch(record(stored));
  row.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  long base = status_kb("VmRSS");
  reset_peak();
  append_history_batch(record(stored + 1));
  row.peak_total_kb = status_kb("VmHWM");
  row.peak_kb = row.peak_total_kb - base;

  t0 = Clock::now();
  for (int i = 0; i < appends; ++i) append_history_batch(record(stored + 2 + i));
  row.per_second = appends / std::chrono::duration<double>(Clock::now() - t0).count();

  // The file copied by cp, and the edits streamed through it (before the rewrite below, whose
  // parsed copy would stay in the resident size).
  const fs::path file = home / ".quorvane-history.json", copy = home / "copy.json";
  t0 = Clock::now();
  auto copied = run_process({"cp", "--", file.string(), copy.string()});
  row.cp_ms = ms_since(t0);
  if (!copied || !copied->success()) std::exit(1);
  fs::remove(copy);
  // The same copy made to last, as the store's edit is (synced before it takes the file's place).
  t0 = Clock::now();
  copied = run_process({"sh", "-c", "cp -- \"$0\" \"$1\" && sync -- \"$1\"", file.string(), copy.string()});
  row.cp_sync_ms = ms_since(t0);
  if (!copied || !copied->success()) std::exit(1);
  fs::remove(copy);
  // What any edit that must last pays at least: the file's bytes, already in memory, written and
  // synced (the buffer is given back before the edits' peak is measured).
  {
    std::optional<std::string> bytes = read_file(file);
    if (!bytes) std::exit(1);
    t0 = Clock::now();
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, *bytes) || ::fsync(fd) != 0) std::exit(1);
    ::close(fd);
    row.write_sync_ms = ms_since(t0);
    fs::remove(copy);
  }
  base = status_kb("VmRSS");
  reset_peak();
  t0 = Clock::now();
  edit({id_of(stored / 2)}, "rating", 4);
  row.rate_ms = ms_since(t0);
  row.rate_peak_total_kb = status_kb("VmHWM");
  std::vector<std::string> marked;
  for (int i = 0; i < 10 && i < appends; ++i) marked.push_back(id_of(stored + 2 + appends - 1 - i));
  t0 = Clock::now();
  edit(marked, "synced", true);
  row.marks_ms = ms_since(t0);

  // The peer: the same record added by reading, changing and rewriting the whole file.
  base = status_kb("VmRSS");
  reset_peak();
  t0 = Clock::now();
  (void)modify_history([&](std::vector<json>& list) {
    list.push_back(record(stored + 2 + appends));
    return true;
  });
  row.rewrite_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  row.rewrite_peak_kb = status_kb("VmHWM") - base;
  if (load_history().size() != stored + 3 + static_cast<std::size_t>(appends)) {
    std::fprintf(stderr, "the history lost records\n");
    std::exit(1);
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int appends = 500;
  std::vector<std::size_t> sizes = {0, 10000, 100000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--appends") appends = std::atoi(argv[i + 1]);
    else if (a == "--sizes") {
      sizes.clear();
      std::stringstream ss(argv[i + 1]);
      std::string part;
      while (std::getline(ss, part, ',')) sizes.push_back(std::stoul(part));
    }
  }
  std::string tmpl = (temp_dir() / "qv-history-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);

  std::printf("record: %zu bytes; %d appends a row\n", record(0).dump().size(), appends);
  std::printf("%9s %10s %12s %10s %11s %11s %18s\n", "stored", "file_MB", "appends/s", "first_ms", "peak_KB",
              "peak_add_KB", "rewrite_ms/add_KB");
  std::vector<Row> rows;
  for (std::size_t n : sizes) {
    // Each row in a process of its own, so no row starts with what an earlier one left.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      Row r = run(n, appends, home);
      (void)!::write(fds[1], &r, sizeof r);
      ::_exit(0);
    }
    ::close(fds[1]);
    Row r;
    const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got) return 1;
    std::error_code ec;
    const double mb = static_cast<double>(fs::file_size(home / ".quorvane-history.json", ec)) / 1e6;
    std::printf("%9zu %10.1f %12.0f %10.2f %11ld %11ld %11.0f/%ld\n", r.stored, mb, r.per_second, r.first_ms,
                r.peak_total_kb, r.peak_kb, r.rewrite_ms, r.rewrite_peak_kb);
    std::printf(
        "%9s streamed: a rating %.1f ms (peak %ld KB), 10 upload marks %.1f ms; cp of the file %.1f ms, cp and sync of "
        "the copy %.1f ms, its bytes written from memory and synced %.1f ms\n",
        "", r.rate_ms, r.rate_peak_total_kb, r.marks_ms, r.cp_ms, r.cp_sync_ms, r.write_sync_ms);
    rows.push_back(r);
  }
  if (rows.size() > 1) {
    const Row& a = rows.front();
    const Row& b = rows.back();
    std::printf("%zu against %zu records: time per append x%.2f, peak memory of one append x%.2f (%+ld KB)\n", b.stored,
                a.stored, a.per_second / b.per_second,
                static_cast<double>(b.peak_total_kb) / static_cast<double>(a.peak_total_kb),
                b.peak_total_kb - a.peak_total_kb);
  }
  if (rows.size() > 1) {
    const Row& a = rows.front();
    const Row& b = rows.back();
    std::printf(
        "%zu records: a rating x%.2f of cp (x%.2f of cp and sync), 10 upload marks x%.2f of cp (x%.2f) (goal <= 3); "
        "peak of the rating x%.2f of the same at %zu records (goal <= 1.5); first append %.1f ms\n",
        b.stored, b.rate_ms / b.cp_ms, b.rate_ms / b.cp_sync_ms, b.marks_ms / b.cp_ms, b.marks_ms / b.cp_sync_ms,
        static_cast<double>(b.rate_peak_total_kb) / static_cast<double>(a.rate_peak_total_kb), a.stored, b.first_ms);
  }
  fs::remove_all(home);
  return 0;
}
