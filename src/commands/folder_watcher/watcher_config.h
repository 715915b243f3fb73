#pragma once
// A watcher's settings, typed. A stored or received entry is read once where it enters (a start,
// the restore, a switch back on) and every part of the running watcher takes the members; the entry
// itself is stored and answered as it was given, unknown members included. The names of the entry's
// settings, and the changes the commands make to an entry, are written here alone.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/compression/batch_jobs.h"
#include "core/json.h"

namespace qv {

enum class WatchOutputMode { Same, Subfolder, Custom };

struct WatcherConfig {
  std::optional<std::string> id;           // id: a text
  std::optional<std::string> folder_path;  // folderPath: a text
  // outputMode "subfolder" or "custom" (exactly); anything else writes beside the source.
  WatchOutputMode output_mode = WatchOutputMode::Same;
  std::string custom_output_path;   // customOutputPath: a text, else empty
  bool include_subfolders = false;  // includeSubfolders: only JSON true
  bool enabled = true;              // enabled: unless JSON false
  bool has_watch_status = false;    // whether the entry holds a watchStatus
  // compressionSettings as stored (null included), else the watcher's defaults; read once each.
  BatchOptions image_settings;
  BatchOptions video_settings;  // the defaults carry no outputFormat, so a video keeps its container
};

WatcherConfig read_watcher_config(const json& entry);
// Whether a stored entry is switched on: its `enabled` is not JSON false.
bool watcher_enabled(const json& entry);

// {"mode": "smart", "quality": 80, "outputFormat": "jpeg", "onlyIfSmaller": true}
json default_watch_compression_settings();
// The entry's `compressionSettings` as stored (null included), else the defaults.
json watch_compression_settings(const json& entry, bool video);

// A received config made whole for storing: its text id (else "watcher_<now_ms>"), switched on
// unless it says otherwise, zero counters and stats where it has none; answers the id. A config that
// is no object is left as it is.
std::string complete_watcher_entry(json& entry, long long now_ms);
// Switches a stored entry on or off. Switched off, it keeps when (`now_ms`); switched back on,
// answers when it was switched off, if it says.
std::optional<long long> switch_watcher_entry(json& entry, bool enabled, long long now_ms);
// Sets the entry's `watchStatus` {message, state}; false when nothing changed (a "watching" state
// is not written into an entry that never had one).
bool set_watch_status(json& entry, const std::string& state, const std::string& message);

}  // namespace qv
