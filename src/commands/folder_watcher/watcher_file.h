#pragma once
// The stored watchers: one JSON array in ~/.quorvane-watchers.json, every
// element kept as it was read (unknown keys and values of any type included).
// The file is the only truth: each command and each counter update reads it
// whole and writes it whole, under WatchersFileLock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/user_file.h"

namespace qv {

// ~/.quorvane-watchers.json (or ./ without a home folder).
std::filesystem::path watchers_file_path();

// Held across every load and save of the watcher file, and from the load to the
// save of a change: the process-wide mutex, then an flock on the side lock file.
// Taken before the lock of the running watchers, never after it.
class WatchersFileLock {
 public:
  WatchersFileLock();
  WatchersFileLock(const WatchersFileLock&) = delete;
  WatchersFileLock& operator=(const WatchersFileLock&) = delete;

 private:
  UserFile::Lock held_;
};

// The stored list; empty when the file is missing, unreadable, not UTF-8, not JSON,
// followed by anything but white space, or not an array. Call with the lock held.
std::vector<json> load_watchers();
// Replaces the file's content with the list (a failed write leaves the old content).
// Without `sync` the new content is not flushed to the disk before the rename.
// Call with the lock held.
void save_watchers(const std::vector<json>& list, bool sync = true);
// The written form: two-space indent, keys in byte order, non-ASCII as it stands.
std::string watchers_file_text(const std::vector<json>& list);

// Whether `entry` is an object whose `id` is a string equal to `id`, byte for byte.
bool has_watcher_id(const json& entry, const std::string& id);
// Removes every entry with the id; the others keep their order.
void remove_watcher_config(std::vector<json>& list, const std::string& id);

// The counters as stored: each a non-negative integer, else 0.
struct WatcherCounters {
  std::uint64_t processed = 0;    // processedCount
  std::uint64_t saved_bytes = 0;  // savedBytes
  std::uint64_t failed = 0;       // failedCount
};
WatcherCounters watcher_counters(const json& entry);
// The updates of one compressed file, and of one failed file.
void apply_watch_success(json& entry, std::uint64_t saved_bytes);
void apply_watch_failure(json& entry, const std::string& error, const std::string& file_name);
// Under one hold of the lock: loads the list, applies `change` to every entry with
// the id and saves when one matched (not synced: this runs for every watched file,
// and the disk's flushes would set the watchers' pace). Answers a copy of the last
// changed entry.
std::optional<json> update_watcher_entries(const std::string& id, const std::function<void(json&)>& change);

}  // namespace qv
