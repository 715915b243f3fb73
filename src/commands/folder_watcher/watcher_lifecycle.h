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
// The look of a watcher switched back on goes back this far before it was switched off: a
// file's status time is the kernel's coarse clock, which may lag behind the wall clock read then.
inline constexpr long long kResumeLookSlackMs = 100;

// Starts a watcher for the config, replacing a running one of the same id. Starts
// nothing, silently, without a string `id` or `folderPath` or when nothing is at
// the folder path; a watch the system refuses is written to standard error.
// A running watcher that loses its folder (deleted, moved, unmounted, another one in
// its place), cannot watch all of its folders, or cannot keep the record of the outputs
// (it cannot be read or written) says so: a line on standard error, a
// "folder-watcher-event" of type "error", and `watchStatus` {state, message} in its
// stored entry ("folderMissing", "partlyWatched", "outputsNotRecorded", and "watching"
// once all is well again). A lost folder is looked for every second and watched again
// once it is back; the files that were to be taken while it was away are taken then.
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
