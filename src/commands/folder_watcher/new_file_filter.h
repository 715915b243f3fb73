#pragma once
// Which paths of a watched folder are new media files to compress, and the two
// process-wide guards shared by every watcher: the paths a task is working on
// (InFlightPaths) and the outputs the watchers wrote lately (RecentOutputs).
//
// A path is identified by its bytes as the file-system watch reported them
// (lexically normalised); its text, with U+FFFD for bytes that are not UTF-8,
// is only for events, records and messages.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/folder_watcher/watcher_config.h"
#include "core/app_handle.h"

namespace qv {

inline constexpr int RECENT_OUTPUT_IGNORE_SECS = 15;

// What a task for one accepted file owns.
struct WatchTaskInputs {
  AppHandle* app = nullptr;
  std::shared_ptr<const WatcherConfig> config;  // the settings the watcher was started with
  std::filesystem::path file;                   // as reported
  std::string path_text;                        // for events and records
  std::string key;                              // for the guards
  std::string watcher_id;                       // the config's id, else empty
  std::string file_name;                        // last component as text; "file" when there is none or it is not UTF-8
  std::string extension;                        // lower-cased, one of WATCHED_EXTENSIONS
};

// The guards' identity of a path.
std::string watch_key(const std::filesystem::path& path);

// InFlightPaths: true when the key was already claimed; else claims it.
bool claim_in_flight_path(const std::string& key);
void release_in_flight_path(const std::string& key);
std::size_t in_flight_count();
// What the events told of a claimed file's writers: nothing yet, a write that no
// close has followed (a writer still has it open), or a writer's close after the
// last write.
enum class WriteHint { Unknown, Writing, Closed };
// Records a write (`closed` false) or a writer's close for a claimed path;
// nothing for a path that is not claimed.
void note_write_activity(const std::string& key, bool closed);
WriteHint write_hint(const std::string& key);

// RecentOutputs. A remembered path stays for RECENT_OUTPUT_IGNORE_SECS after its
// latest remembering; a held one stays at least until its hold is released (the
// output a running engine call is about to write).
bool is_recent_output(const std::string& key);
void remember_recent_output(const std::string& key);
void forget_recent_output(const std::string& key);
void hold_recent_output(const std::string& key);
void release_recent_output(const std::string& key);

// Whether the path lies in the output folder of the watcher's own mode inside the
// watched tree ("compressed" folders in subfolder mode, a custom folder below the
// watched one), where its outputs land.
bool in_own_output_folder(const WatcherConfig& config, const std::filesystem::path& path);

// Files of a watcher that were to be taken while its folder was away (moved elsewhere with
// their events still queued, or while they were compressed): each is taken again once the
// folder is back at its path. Process-wide, by watcher id.
void park_watched_path(const std::string& watcher_id, const std::filesystem::path& path);
std::vector<std::filesystem::path> take_parked_paths(const std::string& watcher_id);
void drop_parked_paths(const std::string& watcher_id);

// The filter: a regular file with a watched extension, no excluded text in its path,
// outside the watcher's own output folder, no output a watcher wrote, no source a watcher
// compressed whose attributes alone changed since, not a recent output and not claimed.
// On acceptance the path is claimed and the task's inputs are answered; a rejected
// path leaves no trace.
std::optional<WatchTaskInputs> accept_watched_path(AppHandle* app, const std::shared_ptr<const WatcherConfig>& config,
                                                   const std::filesystem::path& path);
// The filter, then a detached process_watched_file task for an accepted path.
void handle_watched_path(AppHandle* app, const std::shared_ptr<const WatcherConfig>& config,
                         const std::filesystem::path& path);

}  // namespace qv
