#include "commands/folder_watcher/new_file_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "commands/folder_watcher/own_outputs.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "engine/formats.h"
#include "engine/media_kind.h"

namespace qv {

namespace {

// Text that keeps a path out wherever it appears, case-sensitive: the engines'
// output suffix, temporary files and folders, the video engine's thumbnails and
// the engines' work files.
constexpr const char* kExcludedText[] = {"_compressed", ".tmp", "qv_thumb_", ".qv-tmp-"};

struct InFlight {
  WriteHint hint = WriteHint::Unknown;
};

struct InFlightPaths {
  std::mutex mu;
  std::map<std::string, InFlight> paths;
};
InFlightPaths& in_flight() {
  static InFlightPaths* p = new InFlightPaths();  // used by tasks until the process ends
  return *p;
}

using Clock = std::chrono::steady_clock;
struct RecentEntry {
  unsigned holds = 0;
  Clock::time_point until{};
};
struct RecentOutputs {
  std::mutex mu;
  std::map<std::string, RecentEntry> paths;
};
RecentOutputs& recent() {
  static RecentOutputs* r = new RecentOutputs();
  return *r;
}

void expire_recent_output(const std::string& key) {
  RecentOutputs& r = recent();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.paths.find(key);
  if (it != r.paths.end() && it->second.holds == 0 && Clock::now() >= it->second.until) r.paths.erase(it);
}

// Keeps the key for the full time from now, then lets the expiry look again.
void extend_locked(RecentEntry& e) {
  e.until = std::max(e.until, Clock::now() + std::chrono::seconds(RECENT_OUTPUT_IGNORE_SECS));
}

void schedule_expiry(const std::string& key) {
  // A little past the deadline, so the expiry never runs just before it.
  Runtime::global().run_after(std::chrono::seconds(RECENT_OUTPUT_IGNORE_SECS) + std::chrono::milliseconds(20),
                              [key] { expire_recent_output(key); });
}

struct ParkedPaths {
  std::mutex mu;
  std::map<std::string, std::vector<fs::path>> by_watcher;
};
ParkedPaths& parked() {
  static ParkedPaths* p = new ParkedPaths();
  return *p;
}
// A folder that stays away holds no more than this many files back; the watcher's look once it
// is back finds those that came later.
constexpr std::size_t kMaxParked = 100000;

bool is_watched_extension(const std::string& lower) {
  return std::find(WATCHED_EXTENSIONS.begin(), WATCHED_EXTENSIONS.end(), lower) != WATCHED_EXTENSIONS.end();
}

}  // namespace

std::string watch_key(const fs::path& path) { return path.lexically_normal().native(); }

bool claim_in_flight_path(const std::string& key) {
  InFlightPaths& f = in_flight();
  std::lock_guard<std::mutex> l(f.mu);
  return !f.paths.emplace(key, InFlight{}).second;
}

void release_in_flight_path(const std::string& key) {
  InFlightPaths& f = in_flight();
  std::lock_guard<std::mutex> l(f.mu);
  f.paths.erase(key);
}

std::size_t in_flight_count() {
  InFlightPaths& f = in_flight();
  std::lock_guard<std::mutex> l(f.mu);
  return f.paths.size();
}

void note_write_activity(const std::string& key, bool closed) {
  InFlightPaths& f = in_flight();
  std::lock_guard<std::mutex> l(f.mu);
  auto it = f.paths.find(key);
  if (it != f.paths.end()) it->second.hint = closed ? WriteHint::Closed : WriteHint::Writing;
}

WriteHint write_hint(const std::string& key) {
  InFlightPaths& f = in_flight();
  std::lock_guard<std::mutex> l(f.mu);
  auto it = f.paths.find(key);
  return it == f.paths.end() ? WriteHint::Unknown : it->second.hint;
}

bool is_recent_output(const std::string& key) {
  RecentOutputs& r = recent();
  std::lock_guard<std::mutex> l(r.mu);
  return r.paths.count(key) != 0;
}

void remember_recent_output(const std::string& key) {
  {
    RecentOutputs& r = recent();
    std::lock_guard<std::mutex> l(r.mu);
    extend_locked(r.paths[key]);
  }
  schedule_expiry(key);
}

void forget_recent_output(const std::string& key) {
  RecentOutputs& r = recent();
  std::lock_guard<std::mutex> l(r.mu);
  r.paths.erase(key);
}

void hold_recent_output(const std::string& key) {
  RecentOutputs& r = recent();
  std::lock_guard<std::mutex> l(r.mu);
  r.paths[key].holds += 1;
}

void release_recent_output(const std::string& key) {
  {
    RecentOutputs& r = recent();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.paths.find(key);
    if (it == r.paths.end()) return;
    if (it->second.holds > 0) it->second.holds -= 1;
    extend_locked(it->second);
  }
  schedule_expiry(key);
}

void park_watched_path(const std::string& watcher_id, const fs::path& path) {
  ParkedPaths& p = parked();
  std::lock_guard<std::mutex> l(p.mu);
  auto& paths = p.by_watcher[watcher_id];
  if (paths.size() < kMaxParked) paths.push_back(path);
}

std::vector<fs::path> take_parked_paths(const std::string& watcher_id) {
  ParkedPaths& p = parked();
  std::lock_guard<std::mutex> l(p.mu);
  auto it = p.by_watcher.find(watcher_id);
  if (it == p.by_watcher.end()) return {};
  std::vector<fs::path> out = std::move(it->second);
  p.by_watcher.erase(it);
  return out;
}

void drop_parked_paths(const std::string& watcher_id) { (void)take_parked_paths(watcher_id); }

bool in_own_output_folder(const WatcherConfig& config, const fs::path& path) {
  if (!config.folder_path || !is_within_path(path, fs::path(*config.folder_path))) return false;
  const fs::path root(*config.folder_path);
  switch (config.output_mode) {
    case WatchOutputMode::Subfolder: {
      // Every file's outputs go to a "compressed" folder beside it.
      const fs::path parent = path.lexically_normal().parent_path();
      return parent.filename() == "compressed" && is_within_path(parent, root) && !is_within_path(root, parent);
    }
    case WatchOutputMode::Custom: {
      if (config.custom_output_path.empty()) return false;
      const fs::path custom(config.custom_output_path);
      // A custom folder that is the watched folder or holds it is no folder of outputs alone: the
      // user's new files land there too, and the outputs are known by the record of what was written.
      std::error_code e1, e2, e3;
      const fs::path out = fs::weakly_canonical(custom, e2);
      const fs::path watched = fs::weakly_canonical(root, e3);
      if (is_within_path(root, custom) || (!e2 && !e3 && is_within_path(watched, out))) return false;
      if (is_within_path(path, custom)) return true;
      // The same folder under another spelling (a link, a relative path).
      const fs::path folder = fs::weakly_canonical(path.parent_path(), e1);
      return !e1 && !e2 && is_within_path(folder, out);
    }
    case WatchOutputMode::Same: break;
  }
  return false;
}

std::optional<WatchTaskInputs> accept_watched_path(AppHandle* app, const std::shared_ptr<const WatcherConfig>& config,
                                                   const fs::path& path) {
  // A regular file (links followed): folders, pipes and devices are never opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  auto ext = path_extension(path);
  if (!ext || ext->empty()) return std::nullopt;
  const std::string lower = to_lower_utf8(*ext);
  if (!is_watched_extension(lower)) return std::nullopt;

  std::string text = sanitize_utf8(path.string());
  for (const char* excluded : kExcludedText)
    if (text.find(excluded) != std::string::npos) return std::nullopt;
  if (in_own_output_folder(*config, path)) return std::nullopt;
  if (is_own_output(path, st)) return std::nullopt;
  // A chmod, an indexer's attribute or an access time: the content the watcher compressed is there as it was.
  if (is_unchanged_source(path, st)) return std::nullopt;

  std::string key = watch_key(path);
  if (is_recent_output(key)) return std::nullopt;
  if (claim_in_flight_path(key)) return std::nullopt;

  WatchTaskInputs in;
  in.app = app;
  in.config = config;
  in.file = path;
  in.path_text = std::move(text);
  in.key = std::move(key);
  in.watcher_id = config->id.value_or("");
  const std::string name = path.filename().string();
  in.file_name = name.empty() || !is_valid_utf8(name) ? std::string("file") : name;
  in.extension = lower;
  return in;
}

void handle_watched_path(AppHandle* app, const std::shared_ptr<const WatcherConfig>& config, const fs::path& path) {
  auto inputs = accept_watched_path(app, config, path);
  if (!inputs) return;
  auto owned = std::make_shared<WatchTaskInputs>(std::move(*inputs));
  Runtime::global().spawn([owned] { process_watched_file(std::move(*owned)); });
}

}  // namespace qv
