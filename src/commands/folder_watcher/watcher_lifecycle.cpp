#include "commands/folder_watcher/watcher_lifecycle.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "commands/file_ops/scan.h"
#include "commands/folder_watcher/new_file_filter.h"
#include "commands/folder_watcher/own_outputs.h"
#include "commands/folder_watcher/watcher_config.h"
#include "commands/folder_watcher/watcher_file.h"
#include "core/channel.h"
#include "core/dir_watch.h"
#include "core/fs.h"
#include "core/log.h"
#include "event_names.h"
#include "services/known_names.h"

namespace qv {

namespace {

// What a watch reports, with the arming of the watch it comes from: a watch dropped for a new one can
// still have results queued, and its end is no end of the new one.
struct ArmedResult {
  std::uint64_t arming = 0;
  FsWatchResult result;
};
using EventChannel = Channel<ArmedResult>;

// The sending end of a watcher's events, held by its registry entry and by each of its watches:
// the channel closes when the watcher is dropped, and its event thread ends once it has
// received what was queued.
struct EventSender {
  explicit EventSender(std::shared_ptr<EventChannel> c) : channel(std::move(c)) {}
  ~EventSender() { channel->close(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  std::shared_ptr<EventChannel> channel;
};

// The sink of the watch of one arming; it holds the sender, so the channel stays open while it watches.
FsWatchSink sink_for(std::shared_ptr<EventSender> sender, std::uint64_t arming) {
  return [sender = std::move(sender), arming](FsWatchResult r) {
    sender->channel->send(ArmedResult{arming, std::move(r)});
  };
}

// A running watcher: its watch (none while its folder is gone) and the sender its watches use.
struct Running {
  std::uint64_t generation = 0;
  std::shared_ptr<EventSender> tx;
  std::unique_ptr<DirWatcher> watch;
};

struct WatcherRegistry {
  std::mutex mu;
  std::map<std::string, Running> running;
  std::uint64_t next_generation = 1;
};
WatcherRegistry& registry() {
  static WatcherRegistry* r = new WatcherRegistry();  // lives until the program ends
  return *r;
}

bool is_current(const std::string& id, std::uint64_t generation) {
  WatcherRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.running.find(id);
  return it != r.running.end() && it->second.generation == generation;
}

// Puts `watch` in place of the watcher's current one (none drops it); false, and `watch` is
// dropped, when the watcher was stopped or replaced meanwhile.
bool install_watch(const std::string& id, std::uint64_t generation, std::unique_ptr<DirWatcher> watch) {
  std::unique_ptr<DirWatcher> old;
  WatcherRegistry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.running.find(id);
  if (it == r.running.end() || it->second.generation != generation) {
    old = std::move(watch);
    old.reset();  // under the lock, as a stop ends a watch
    return false;
  }
  old = std::move(it->second.watch);
  it->second.watch = std::move(watch);
  old.reset();
  return true;
}

// The folder's identity as the watch was armed on it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};
std::optional<FolderId> folder_id(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The mount a folder lies in, as /proc/self/mountinfo names it: its id, device and mount point.
// A device number alone is not enough: an anonymous device (tmpfs, FUSE) freed by an unmount is
// handed to the next such mount at once, often within the look's second.
struct MountKey {
  std::string id, device, point;
};

// Calls `f` with each line's first, third and fifth fields ("36 35 98:0 /mnt1 /mnt/parent rw ...");
// false when the table cannot be read.
template <typename F>
bool each_mount(F&& f) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) f(MountKey{id, device, point});
  }
  return true;
}

std::string device_text(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The mount of the folder on device `dev`; only the device is known when the system does not say.
MountKey mount_of(const std::string& folder, dev_t dev) {
  MountKey key{"", device_text(dev), ""};
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return key;
  const std::string id = std::to_string(sx.stx_mnt_id);
  each_mount([&](const MountKey& m) {
    if (m.id == id && m.device == key.device) key = m;
  });
  return key;
}

// Whether that mount is still there; true when the table cannot be read, so nothing is said of an
// unmount then.
bool still_mounted(const MountKey& key) {
  bool found = false;
  const bool read = each_mount([&](const MountKey& m) {
    found = found || (m.device == key.device && (key.id.empty() || (m.id == key.id && m.point == key.point)));
  });
  return !read || found;
}

// A file whose status changed at or after `since_ms` (made, moved in or written then) is handed
// on as its event would have been: the folder's own files, and its subfolders' when recursive.
void first_look(AppHandle* app, const std::shared_ptr<const WatcherConfig>& config, const fs::path& folder,
                bool recursive, long long since_ms) {
  auto consider = [&](const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const long long changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
    if (changed >= since_ms) handle_watched_path(app, config, path);
  };
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  std::vector<std::string> found;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec))
      found.push_back(it->path().string());
  } else {
    for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec))
      found.push_back(it->path().string());
  }
  // In the order a scan of the folder lists them, not the directory's own.
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return scan_order_less(a, b); });
  for (const auto& path : found) consider(path);
}

std::string gaps_text(const DirWatcher::Gaps& gaps, std::size_t watched) {
  const std::string reason =
      gaps.last_error == ENOSPC || gaps.last_error == ENOMEM ? watch_limit_text() : os_error_text(gaps.last_error);
  return "Only part of the folder is watched: " + std::to_string(gaps.folders) + " of its " +
         std::to_string(gaps.folders + watched) + " folders cannot be watched, " + reason;
}

// What a running watcher watches, and what it says of it.
struct Supervisor {
  std::string id;
  std::uint64_t generation = 0;
  AppHandle* app = nullptr;
  std::shared_ptr<const WatcherConfig> config;
  std::string folder;
  bool recursive = false;
  std::weak_ptr<EventSender> tx;
  std::optional<FolderId> armed;  // none while the folder is gone
  std::uint64_t arming = 1;       // counts the watches armed, the first one included
  long long lost_at_ms = 0;
  long long confirmed_ms = 0;  // when the folder was last found to be the one watched
  MountKey armed_mount;        // the mount the watched folder lies in
  bool partly = false;
  bool stored_status = false;                 // whether the entry may hold a state of ours
  std::optional<std::string> record_trouble;  // what keeps the record of the outputs from being kept

  std::string folder_name() const {
    const std::string name = fs::path(folder).filename().string();
    return name.empty() ? folder : name;
  }

  void emit(const char* name, const json& payload) const {
    if (!app) return;
    try {
      app->emit(name, payload);
    } catch (...) { log_raw(std::string("[Watcher] Could not send ") + name); }
  }

  void tell_error(const std::string& text) const {
    emit(event::folder_watcher_event, json{{"error", text},
                                           {"file", sanitize_utf8(folder_name())},
                                           {"path", sanitize_utf8(folder)},
                                           {"type", "error"},
                                           {"watcherId", id}});
  }

  // Stores the watcher's state in its entry, so the page and list_folder_watchers show it. An entry
  // that never had one gets none while all is well.
  void store_state(const std::string& state, const std::string& message) {
    if (state == "watching" && !stored_status) return;  // nothing to take back: the file is not read
    stored_status = true;
    std::optional<json> updated;
    {
      WatchersFileLock lock;
      if (!is_current(id, generation)) return;  // replaced or stopped: the new one speaks for itself
      std::vector<json> list = load_watchers();
      bool changed = false;
      for (auto& entry : list) {
        if (!has_watcher_id(entry, id) || !set_watch_status(entry, state, message)) continue;
        changed = true;
        updated = entry;
      }
      if (changed) save_watchers(list, false);
    }
    if (updated) emit(event::folder_watcher_stats_update, *updated);
  }

  // The state while the whole folder is watched: that of the record of the outputs.
  void store_watching_state() {
    if (record_trouble) store_state("outputsNotRecorded", *record_trouble);
    else store_state("watching", "");
  }

  // Whether the record of the outputs can be kept; a change is said, as a lost folder is.
  void check_record() {
    auto trouble = own_outputs_trouble();
    if (trouble == record_trouble) return;
    record_trouble = std::move(trouble);
    if (record_trouble) {
      log_raw("[Watcher] " + *record_trouble + ": watcher=" + id);
      tell_error(*record_trouble);
    }
    if (armed && !partly) store_watching_state();
  }

  bool folder_in_place() const { return armed && folder_id(folder) == armed; }

  // A path an event named, handed on; one that is not there because the folder is away (moved
  // elsewhere while its events were queued) is kept until the folder is back.
  void hand_on(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) && !folder_in_place()) {
      park_watched_path(id, path);
      return;
    }
    handle_watched_path(app, config, path);
  }

  // Watches the folder anew; false when it cannot (it is not there, or the system refuses).
  bool arm(std::optional<long long> look_since_ms) {
    auto id_now = folder_id(folder);
    if (!id_now) return false;
    auto sender = tx.lock();
    if (!sender) return false;  // stopped: the channel is closing
    auto watcher = DirWatcher::create(sink_for(std::move(sender), arming + 1));
    if (!watcher.ok()) return false;
    if (!(*watcher)->watch(fs::path(folder), recursive).ok()) return false;
    const DirWatcher::Gaps gaps = (*watcher)->gaps();
    const std::size_t watched = (*watcher)->watched_folders();
    if (!install_watch(id, generation, std::move(*watcher))) return false;
    armed = id_now;
    armed_mount = mount_of(folder, id_now->dev);
    ++arming;
    confirmed_ms = now_ms();
    log_raw("[Watcher] Watching again: watcher=" + id + " path=" + folder);
    after_arming(gaps, watched, look_since_ms);
    // What arrived before the folder went and could not be taken while it was away.
    for (const auto& path : take_parked_paths(id)) hand_on(path);
    return true;
  }

  void after_arming(const DirWatcher::Gaps& gaps, std::size_t watched, std::optional<long long> look_since_ms) {
    partly = gaps.folders > 0;
    if (partly) {
      const std::string text = gaps_text(gaps, watched);
      log_raw("[Watcher] " + text + ": watcher=" + id + " path=" + folder);
      tell_error(text);
      store_state("partlyWatched", text);
    } else {
      check_record();
      store_watching_state();
    }
    // What arrived before the watch is looked for once (its events are queued meanwhile).
    if (look_since_ms) first_look(app, config, fs::path(folder), recursive, *look_since_ms);
  }

  // `since`: from when files at the path are news once it is watched again (now by default).
  void lose(const std::string& reason, std::optional<long long> since = std::nullopt) {
    if (!armed) return;
    armed.reset();
    partly = false;
    lost_at_ms = since.value_or(now_ms());
    install_watch(id, generation, nullptr);  // its watches lead nowhere now
    const std::string text = reason + "; it is watched again once a folder is at " + folder;
    log_raw("[Watcher] " + reason + ": watcher=" + id + " path=" + folder + "; watching again once it is back");
    tell_error(text);
    store_state("folderMissing", text);
  }

  // Once a second: is the folder still the one watched, and is a lost one back?
  void check() {
    const auto now = folder_id(folder);
    if (armed && now == armed) {
      confirmed_ms = now_ms();
      check_record();
      return;
    }
    // Found only now: it may have changed any time since the last look. The watch's own word of an
    // unmount may still be on its way; a file system no longer mounted tells it as well.
    if (armed)
      lose(!still_mounted(armed_mount) ? "The watched folder's file system was unmounted"
           : now                       ? "Another folder is now at the watched folder's path"
                                       : "The watched folder is gone",
           confirmed_ms);
    // Files made in the folder since it went are looked for; those it brought along keep their times.
    if (!armed && now) arm(lost_at_ms - kResumeLookSlackMs);
  }

  void on_root_end(FsRootEnd end) {
    switch (end) {
      case FsRootEnd::Deleted: lose("The watched folder was deleted"); break;
      case FsRootEnd::Moved: lose("The watched folder was moved or renamed"); break;
      case FsRootEnd::Unmounted: lose("The watched folder's file system was unmounted"); break;
      case FsRootEnd::None: break;
    }
  }

  void on_error(const FsWatchError& err) {
    if (err.kind != kWatchLimitErrorKind || partly || !armed) return;
    partly = true;
    const std::string text = "Only part of the folder is watched: a new folder cannot be watched, " + err.message;
    log_raw("[Watcher] " + text + ": watcher=" + id + " path=" + folder);
    tell_error(text);
    store_state("partlyWatched", text);
  }
};

constexpr auto kFolderCheckEvery = std::chrono::seconds(1);

void watcher_event_loop(std::shared_ptr<EventChannel> rx, Supervisor sv, DirWatcher::Gaps gaps, std::size_t watched,
                        std::optional<long long> look_since_ms) {
  pthread_setname_np(pthread_self(), "qv-watch-event");
  sv.after_arming(gaps, watched, look_since_ms);
  auto next_check = std::chrono::steady_clock::now() + kFolderCheckEvery;
  for (;;) {
    ArmedResult got_result;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_check - std::chrono::steady_clock::now());
    const auto got = rx->receive_for(std::max(left, std::chrono::milliseconds(0)), got_result);
    if (got == EventChannel::Wait::Closed) break;
    if (std::chrono::steady_clock::now() >= next_check) {
      next_check = std::chrono::steady_clock::now() + kFolderCheckEvery;
      sv.check();
    }
    if (got != EventChannel::Wait::Received) continue;
    const FsWatchResult& result = got_result.result;
    if (const auto* err = std::get_if<FsWatchError>(&result)) {
      sv.on_error(*err);  // the watch's other errors change nothing here
      continue;
    }
    const auto& ev = std::get<FsEvent>(result);
    if (ev.root_end != FsRootEnd::None) {
      if (got_result.arming != sv.arming) continue;  // the end of a watch already given up
      sv.on_root_end(ev.root_end);
      sv.check();  // a folder may already be back at the path
      continue;
    }
    const bool created_or_modified = ev.kind == FsEventKind::Created || ev.kind == FsEventKind::Modified;
    const bool closed = ev.kind == FsEventKind::Accessed && ev.detail == FsEventDetail::CloseWrite;
    if (!created_or_modified && !closed) continue;
    for (const auto& path : ev.paths) {
      // A claimed file's task hears of writes and of the writer's close.
      if (ev.detail == FsEventDetail::Data || closed) note_write_activity(watch_key(path), closed);
      sv.hand_on(path);
    }
  }
}

}  // namespace

void start_watcher(AppHandle* app, const json& entry, std::optional<long long> look_since_ms) {
  auto config = std::make_shared<const WatcherConfig>(read_watcher_config(entry));
  if (!config->id || !config->folder_path) return;
  remember_paths_in(entry);  // the watched folder and the output folder the error log must not name
  const std::string id = *config->id;
  const std::string folder = *config->folder_path;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;

  auto rx = std::make_shared<EventChannel>();
  auto tx = std::make_shared<EventSender>(rx);
  auto watcher = DirWatcher::create(sink_for(tx, 1));
  if (!watcher.ok()) {
    log_raw("[Watcher] Error creating watcher: " + watcher.error());
    return;
  }
  const bool recursive = config->include_subfolders;
  if (Status st_watch = (*watcher)->watch(fs::path(folder), recursive); !st_watch.ok()) {
    log_raw("[Watcher] Error watching path " + folder + ": " + st_watch.error());
    return;
  }
  Supervisor sv;
  sv.id = id;
  sv.app = app;
  sv.folder = folder;
  sv.recursive = recursive;
  sv.tx = tx;
  sv.armed = FolderId{st.st_dev, st.st_ino};
  sv.armed_mount = mount_of(folder, st.st_dev);
  sv.confirmed_ms = now_ms();
  sv.stored_status = config->has_watch_status;
  sv.config = std::move(config);
  const DirWatcher::Gaps gaps = (*watcher)->gaps();
  const std::size_t watched = (*watcher)->watched_folders();
  std::unique_ptr<DirWatcher> replaced;
  {
    WatcherRegistry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    sv.generation = r.next_generation++;
    Running& slot = r.running[id];
    replaced = std::move(slot.watch);
    auto replaced_tx = std::move(slot.tx);
    slot.generation = sv.generation;
    slot.tx = std::move(tx);
    slot.watch = std::move(*watcher);
    replaced.reset();  // the replaced watch ends here, as a stop would end it
    replaced_tx.reset();
  }
  try {
    std::thread(watcher_event_loop, std::move(rx), std::move(sv), gaps, watched, look_since_ms).detach();
  } catch (const std::system_error& e) {
    log_raw(std::string("[Watcher] Could not start the event thread: ") + e.what());
    std::abort();
  }
}

void stop_watcher(const std::string& id) {
  {
    WatcherRegistry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.running.find(id);
    if (it == r.running.end()) return;
    r.running.erase(it);
  }
  drop_parked_paths(id);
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
    if (!watcher_enabled(entry)) continue;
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
