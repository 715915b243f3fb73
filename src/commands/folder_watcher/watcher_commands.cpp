/*
 * Carries out the page's watcher commands by keeping the stored list and the running watchers in
 * step. Starting and toggling hold the file lock from the load through the change of the running
 * watcher to the save. The two reading commands hold it just for the load and answer from their
 * own copy. The functions in cmd read the arguments and pass them on.
 */
#include "commands/folder_watcher/watcher_commands.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "command_arg_readers.h"
#include "commands/folder_watcher/watcher_config.h"
#include "commands/folder_watcher/watcher_file.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "core/fs.h"

namespace qv {

json start_folder_watch(AppHandle* app, json config) {
  // Held until the list is saved. The new watcher's thread takes the same lock to store its state,
  // so this older copy of the list cannot overwrite it.
  WatchersFileLock lock;
  std::vector<json> list = load_watchers();
  const std::string id = complete_watcher_entry(config, now_ms());

  // Stopped even when the new config is switched off or its folder is missing; otherwise the old
  // watcher would run on with settings no longer stored.
  stop_watcher(id);
  if (watcher_enabled(config)) start_watcher(app, config);
  remove_watcher_config(list, id);
  list.push_back(config);
  save_watchers(list);
  return config;
}

void toggle_folder_watch(AppHandle* app, const std::string& watcher_id, bool enabled) {
  WatchersFileLock lock;
  std::vector<json> list = load_watchers();
  std::optional<json> kept;
  // A watcher switched back on looks once for what arrived while it was off.
  std::optional<long long> look_since;
  const long long now = now_ms();
  for (auto& entry : list) {
    if (!has_watcher_id(entry, watcher_id)) continue;
    // With duplicate ids the last entry is the one started, so a look time from an earlier one
    // must not carry over.
    look_since.reset();
    if (auto paused = switch_watcher_entry(entry, enabled, now)) look_since = *paused - kResumeLookSlackMs;
    kept = entry;
  }
  if (enabled && kept) {
    // start_watcher may give up early, for instance when the folder is gone, and would then leave
    // the old watcher running.
    stop_watcher(watcher_id);
    start_watcher(app, *kept, look_since);
  }
  if (!enabled) stop_watcher(watcher_id);
  save_watchers(list);
}

void stop_folder_watch(const std::string& watcher_id) {
  stop_watcher(watcher_id);
  // stop_watcher has let go of the registry's lock by now, so the file lock is not taken while
  // that one is held.
  WatchersFileLock lock;
  std::vector<json> list = load_watchers();
  remove_watcher_config(list, watcher_id);
  save_watchers(list);
}

json list_folder_watchers() {
  std::vector<json> list;
  {
    WatchersFileLock lock;
    list = load_watchers();
  }
  json out = json::array();
  for (auto& e : list) out.push_back(std::move(e));
  return out;
}

ordered_json get_watcher_stats(const std::string& watcher_id) {
  std::vector<json> list;
  {
    WatchersFileLock lock;
    list = load_watchers();
  }
  ordered_json out;
  // Set first so that an unknown id gets both zeros; the later assignments keep the keys' order.
  out["processed"] = 0;
  out["savedBytes"] = 0;
  for (const auto& entry : list) {
    if (!has_watcher_id(entry, watcher_id)) continue;
    const WatcherCounters counters = watcher_counters(entry);
    out["processed"] = counters.processed;
    out["savedBytes"] = counters.saved_bytes;
    // The first entry with the id answers, and duplicates after it are not read.
    break;
  }
  return out;
}

namespace cmd {

CommandOutcome start_folder_watch(const CommandRequest& req) {
  return qv::start_folder_watch(req.app, cmd_args::StartFolderWatch::from(req).config);
}

CommandOutcome toggle_folder_watch(const CommandRequest& req) {
  const auto a = cmd_args::ToggleFolderWatch::from(req);
  qv::toggle_folder_watch(req.app, a.watcher_id, a.enabled);
  return json(true);
}

CommandOutcome stop_folder_watch(const CommandRequest& req) {
  qv::stop_folder_watch(cmd_args::StopFolderWatch::from(req).watcher_id);
  return json(true);
}

CommandOutcome list_folder_watchers(const CommandRequest&) { return qv::list_folder_watchers(); }

CommandOutcome get_watcher_stats(const CommandRequest& req) {
  return qv::get_watcher_stats(cmd_args::GetWatcherStats::from(req).watcher_id);
}

}  // namespace cmd
}  // namespace qv
