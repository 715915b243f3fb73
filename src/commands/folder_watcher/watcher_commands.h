#pragma once
// The page's watcher commands: add or replace, switch on and off, remove, list,
// and read the counters of a stored watcher. None of them fails once its
// arguments are read; an unknown id is no error.
#include <string>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace qv {

// Completes the config (id, enabled, counters, stats), restarts its watcher
// unless it is switched off, stores it at the end of the list and answers it.
json start_folder_watch(AppHandle* app, json config);
void toggle_folder_watch(AppHandle* app, const std::string& watcher_id, bool enabled);
void stop_folder_watch(const std::string& watcher_id);
json list_folder_watchers();
// {"processed", "savedBytes"} in that order; zeros for an unknown id.
ordered_json get_watcher_stats(const std::string& watcher_id);

namespace cmd {
CommandOutcome start_folder_watch(const CommandRequest& req);
CommandOutcome toggle_folder_watch(const CommandRequest& req);
CommandOutcome stop_folder_watch(const CommandRequest& req);
CommandOutcome list_folder_watchers(const CommandRequest& req);
CommandOutcome get_watcher_stats(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
