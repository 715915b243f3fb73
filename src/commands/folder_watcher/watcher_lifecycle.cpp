#include "commands/folder_watcher/watcher_lifecycle.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands/folder_watcher/new_file_filter.h"
#include "commands/folder_watcher/watcher_file.h"
#include "core/channel.h"
#include "core/dir_watch.h"
#include "core/fs.h"
#include "core/log.h"
#include "services/known_names.h"

namespace qv {

namespace {

using EventChannel = Channel<FsWatchResult>;

// The sending end of a watch's events, held by the watch alone: the channel closes when the
// watch goes, and its event thread ends once it has received what was queued.
struct EventSender {
  explicit EventSender(std::shared_ptr<EventChannel> c) : channel(std::move(c)) {}
  ~EventSender() { channel->close(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  std::shared_ptr<EventChannel> channel;
};

struct WatcherRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<DirWatcher>> running;
};
WatcherRegistry& registry() {
  static WatcherRegistry* r = new WatcherRegistry();  // lives until the program ends
  return *r;
}

// A file whose status changed at or after `since_ms` (made, moved in or written then) is handed
// on as its event would have been: the folder's own files, and its subfolders' when recursive.
void first_look(AppHandle* app, const json& config, const fs::path& folder, bool recursive, long long since_ms) {
  auto consider = [&](const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const long long changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
    if (changed >= since_ms) handle_watched_path(app, config, path);
  };
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec))
      consider(it->path());
  } else {
    for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) consider(it->path());
  }
}

void watcher_event_loop(std::shared_ptr<EventChannel> rx, AppHandle* app, const json& config,
                        std::optional<long long> look_since_ms) {
  pthread_setname_np(pthread_self(), "qv-watch-event");
  // The watch is armed: what arrived before it is looked for once (its events are queued meanwhile).
  if (look_since_ms) {
    auto folder = read_string(config, {"folderPath"});
    if (folder)
      first_look(app, config, fs::path(*folder), read_bool_only_true(config, "includeSubfolders"), *look_since_ms);
  }
  while (auto result = rx->receive()) {
    const auto* ev = std::get_if<FsEvent>(&*result);
    if (!ev) continue;  // the watch's own errors change nothing here
    const bool created_or_modified = ev->kind == FsEventKind::Created || ev->kind == FsEventKind::Modified;
    const bool closed = ev->kind == FsEventKind::Accessed && ev->detail == FsEventDetail::CloseWrite;
    if (!created_or_modified && !closed) continue;
    for (const auto& path : ev->paths) {
      // A claimed file's task hears of writes and of the writer's close.
      if (ev->detail == FsEventDetail::Data || closed) note_write_activity(watch_key(path), closed);
      handle_watched_path(app, config, path);
    }
  }
}

}  // namespace

void start_watcher(AppHandle* app, const json& config, std::optional<long long> look_since_ms) {
  auto id = read_string(config, {"id"});
  if (!id) return;
  auto folder = read_string(config, {"folderPath"});
  if (!folder) return;
  remember_paths_in(config);  // the watched folder and the output folder the error log must not name
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0) return;

  auto rx = std::make_shared<EventChannel>();
  auto tx = std::make_shared<EventSender>(rx);
  auto watcher = DirWatcher::create([tx](FsWatchResult r) { tx->channel->send(std::move(r)); });
  tx.reset();  // the sender now lives in the watcher alone: dropping the watcher closes the channel
  if (!watcher.ok()) {
    log_raw("[Watcher] Error creating watcher: " + watcher.error());
    return;
  }
  const bool recursive = read_bool_only_true(config, "includeSubfolders");
  if (Status st_watch = (*watcher)->watch(fs::path(*folder), recursive); !st_watch.ok()) {
    log_raw("[Watcher] Error watching path " + *folder + ": " + st_watch.error());
    return;
  }
  try {
    std::thread(watcher_event_loop, std::move(rx), app, config, look_since_ms).detach();
  } catch (const std::system_error& e) {
    log_raw(std::string("[Watcher] Could not start the event thread: ") + e.what());
    std::abort();
  }
  std::unique_ptr<DirWatcher> replaced;
  {
    WatcherRegistry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    auto& slot = r.running[*id];
    replaced = std::move(slot);
    slot = std::move(*watcher);
    replaced.reset();  // the replaced watch ends here, as a stop would end it
  }
}

void stop_watcher(const std::string& id) {
  WatcherRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.running.find(id);
  if (it == r.running.end()) return;
  r.running.erase(it);
}

void restore_watchers(AppHandle* app) {
  std::vector<json> list;
  {
    WatchersFileLock lock;
    list = load_watchers();
  }
  // Files that came while the program was starting are found by each watcher's first look.
  const long long now = now_ms();
  const long long since = process_start_ms(::getpid()).value_or(now) - kStartLookSlackMs;
  for (const auto& entry : list) {
    if (!read_bool_unless_false(entry, "enabled")) continue;
    start_watcher(app, entry, since);
  }
  const std::size_t armed = running_watcher_ids().size();
  if (armed)
    log_raw("[Watcher] " + std::to_string(armed) + " watchers armed " +
            std::to_string(now_ms() - (since + kStartLookSlackMs)) + " ms after the program started");
}

std::vector<std::string> running_watcher_ids() {
  WatcherRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  std::vector<std::string> ids;
  for (const auto& [id, w] : r.running) ids.push_back(id);
  return ids;
}

}  // namespace qv
