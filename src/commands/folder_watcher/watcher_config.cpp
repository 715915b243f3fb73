/*
 * Reads a JSON entry into the typed settings a watcher runs on, and makes the changes to an entry
 * that switching, completing and status reports need. Changes are made in place on the JSON, so
 * members unknown here survive. Nothing is saved here: callers load the list, change the entry and
 * write it back under the file lock.
 */
#include "commands/folder_watcher/watcher_config.h"

#include <algorithm>

#include "engine/compression_options.h"

namespace qv {

json default_watch_compression_settings() {
  return json{{"mode", "smart"}, {"onlyIfSmaller", true}, {"outputFormat", "jpeg"}, {"quality", kDefaultQuality}};
}

json watch_compression_settings(const json& entry, bool video) {
  if (entry.is_object() && entry.contains("compressionSettings")) return entry["compressionSettings"];
  json d = default_watch_compression_settings();
  if (video) d.erase("outputFormat");
  return d;
}

bool watcher_enabled(const json& entry) { return read_bool_unless_false(entry, "enabled"); }

WatcherConfig read_watcher_config(const json& entry) {
  WatcherConfig c;
  c.id = read_string(entry, {"id"});
  c.folder_path = read_string(entry, {"folderPath"});
  const std::string mode = read_string(entry, {"outputMode"}).value_or("same");
  if (mode == "subfolder") c.output_mode = WatchOutputMode::Subfolder;
  else if (mode == "custom") c.output_mode = WatchOutputMode::Custom;
  c.custom_output_path = read_string(entry, {"customOutputPath"}).value_or("");
  c.include_subfolders = read_bool_only_true(entry, "includeSubfolders");
  c.enabled = watcher_enabled(entry);
  c.has_watch_status = entry.is_object() && entry.contains("watchStatus");
  c.image_settings = read_batch_options(watch_compression_settings(entry, false));
  c.video_settings = read_batch_options(watch_compression_settings(entry, true));
  return c;
}

std::string complete_watcher_entry(json& entry, long long now_ms) {
  // A time of 1500 gives "watcher_1500"; a clock set before 1970 gives "watcher_0", not a negative
  // number.
  std::string id = read_string(entry, {"id"}).value_or("watcher_" + std::to_string(std::max(now_ms, 0LL)));
  if (!entry.is_object()) return id;
  entry["id"] = id;
  if (!entry.contains("enabled")) entry["enabled"] = true;
  if (!entry.contains("processedCount")) entry["processedCount"] = 0;
  if (!entry.contains("savedBytes")) entry["savedBytes"] = 0;
  json stats = entry.contains("stats") ? entry["stats"] : json::object();
  // Stats that are no object, such as a text or null, go back unchanged, because members cannot be
  // added to them.
  if (stats.is_object()) {
    if (!stats.contains("totalProcessed")) stats["totalProcessed"] = 0;
    if (!stats.contains("totalSavedBytes")) stats["totalSavedBytes"] = 0;
  }
  entry["stats"] = std::move(stats);
  return id;
}

std::optional<long long> switch_watcher_entry(json& entry, bool enabled, long long now_ms) {
  const bool was_off = !watcher_enabled(entry);
  // Only the change from on to off is stamped. Switched off at 1000 and again at 5000, the entry
  // keeps 1000, so the look on resuming covers the whole pause.
  if (!enabled && !was_off) entry["pausedAt"] = now_ms;
  std::optional<long long> paused;
  if (enabled && was_off) {
    // An entry that was off without a pausedAt answers nothing, and its watcher then starts
    // without a look for older files.
    if (auto at = read_unsigned(entry, "pausedAt")) paused = static_cast<long long>(*at);
  }
  entry["enabled"] = enabled;
  return paused;
}

bool set_watch_status(json& entry, const std::string& state, const std::string& message) {
  const json status{{"message", message}, {"state", state}};
  const bool had = entry.contains("watchStatus");
  // Once a status is stored, "watching" is written too, which takes back an earlier
  // "folderMissing". An equal state and message answers false and spares the caller a write.
  if ((!had && state == "watching") || (had && entry["watchStatus"] == status)) return false;
  entry["watchStatus"] = status;
  return true;
}

}  // namespace qv
