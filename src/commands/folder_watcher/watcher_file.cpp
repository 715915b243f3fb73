/*
 * Keeps the list of watchers on disk and does the counting on its entries. A change loads the
 * whole list, edits it in memory and writes it whole; update_watcher_entries takes the lock for
 * this itself, while load_watchers and save_watchers leave it to their caller. Entries are found
 * by id, and an update reaches each duplicate of that id.
 */
#include "commands/folder_watcher/watcher_file.h"

#include <algorithm>

#include "core/log.h"

namespace qv {

namespace {

bool is_counter(const json& v) {
  // The JSON library keeps signed and unsigned integers apart: a parsed 5 is unsigned, an int 0
  // set in code is signed. The unsigned test comes first because a value above the signed range
  // would read as negative. -1, 2.0 and "5" are no counters.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The entry's `stats` with the given members set when it is an object (a new one when absent).
void set_stats(json& entry, const std::function<void(json&)>& set) {
  json stats = entry.contains("stats") ? entry["stats"] : json::object();
  if (stats.is_object()) set(stats);
  entry["stats"] = std::move(stats);
}

}  // namespace

std::filesystem::path watchers_file_path() { return home_dir_or_dot() / ".quorvane-watchers.json"; }

WatchersFileLock::WatchersFileLock() : held_(UserFile(watchers_file_path()).lock()) {}

std::vector<json> load_watchers() {
  auto text = UserFile(watchers_file_path()).read();
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<json> list;
  list.reserve(parsed->size());
  for (auto& v : *parsed) list.push_back(std::move(v));
  return list;
}

std::string watchers_file_text(const std::vector<json>& list) {
  json arr = json::array();
  for (const auto& v : list) arr.push_back(v);
  // With the replace handler, bytes that are not UTF-8 become replacement characters; the default
  // handler would throw and the list would not be written.
  return arr.dump(2, ' ', false, json::error_handler_t::replace);
}

void save_watchers(const std::vector<json>& list, bool sync) {
  const auto path = watchers_file_path();
  Status st = UserFile(path).write(watchers_file_text(list), sync);
  // A failed write is only logged, so callers carry on and the running watchers may differ from
  // the stored list.
  if (!st.ok()) log_raw("[Watcher] Failed to write the watcher file " + path.string() + ": " + st.error());
}

bool has_watcher_id(const json& entry, const std::string& id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  // The type is checked before get_ref, which throws on a mismatch; a numeric id 7 does not match
  // "7".
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

void remove_watcher_config(std::vector<json>& list, const std::string& id) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const json& e) { return has_watcher_id(e, id); }),
             list.end());
}

WatcherCounters watcher_counters(const json& entry) {
  WatcherCounters c;
  if (!entry.is_object()) return c;
  auto counter = [&](const char* key) -> std::uint64_t {
    auto it = entry.find(key);
    return it == entry.end() || !is_counter(*it) ? 0 : it->get<std::uint64_t>();
  };
  c.processed = counter("processedCount");
  c.saved_bytes = counter("savedBytes");
  c.failed = counter("failedCount");
  return c;
}

void apply_watch_success(json& entry, std::uint64_t saved_bytes) {
  const WatcherCounters was = watcher_counters(entry);
  const std::uint64_t processed = was.processed + 1;
  const std::uint64_t saved = was.saved_bytes + saved_bytes;
  entry["processedCount"] = processed;
  entry["savedBytes"] = saved;
  // The totals are copied from the entry's own counters, not counted separately: processedCount 4
  // beside totalProcessed 9 makes both 5.
  set_stats(entry, [&](json& s) {
    s["totalProcessed"] = processed;
    s["totalSavedBytes"] = saved;
  });
}

void apply_watch_failure(json& entry, const std::string& error, const std::string& file_name) {
  const std::uint64_t failed = watcher_counters(entry).failed + 1;
  entry["failedCount"] = failed;
  // Stays until the next failure replaces it, as a later success does not clear it.
  entry["lastError"] = error;
  entry["lastFailedFile"] = file_name;
  set_stats(entry, [&](json& s) {
    s["totalFailed"] = failed;
    s["lastError"] = error;
  });
}

std::optional<json> update_watcher_entries(const std::string& id, const std::function<void(json&)>& change) {
  WatchersFileLock lock;
  std::vector<json> list = load_watchers();
  std::optional<json> last;
  for (auto& entry : list) {
    if (!has_watcher_id(entry, id)) continue;
    change(entry);
    last = entry;
  }
  // With no match the file is not written, and the empty answer tells callers there is no new
  // entry to send.
  if (last) save_watchers(list, false);
  return last;
}

}  // namespace qv
