#pragma once
// The running watchers: one file-system watch and one event thread each, kept by
// id in a process-wide registry that is never saved (the watcher file says what
// runs after a restart).
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/json.h"

namespace qv {

// The first look of a restored watcher goes back this far before the program's start, for a
// file that was being moved in while the program was started.
inline constexpr long long kStartLookSlackMs = 1000;

// Starts a watcher for the config, replacing a running one of the same id. Starts
// nothing, silently, without a string `id` or `folderPath` or when nothing is at
// the folder path; a watch the system refuses is written to standard error.
// With `look_since_ms`, once armed it looks once for files of the folder whose status
// changed since then (milliseconds since the epoch), as if their events had come.
void start_watcher(AppHandle* app, const json& config, std::optional<long long> look_since_ms = std::nullopt);
// Drops the running watcher of the id, if there is one. Its event thread hands on
// what is already queued and then ends.
void stop_watcher(const std::string& id);
// Starts every stored watcher whose `enabled` is not JSON false; each looks once for the files
// that arrived since the program started. Writes how long after the start they were armed.
void restore_watchers(AppHandle* app);
// The ids of the running watchers, in byte order.
std::vector<std::string> running_watcher_ids();

}  // namespace qv
