#include "commands/history/history_queries.h"

#include <climits>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "command_arg_readers.h"
#include "core/fs.h"
#include "core/saved_percent.h"
#include "services/history_store.h"
#include "services/machine_identity.h"

namespace qv {

namespace {

std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// Sums of sizes from the file never wrap around.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_files(const json& batch) {
  const json* files = find_key(batch, {"files"});
  return files && files->is_array() && !files->empty();
}

// The batches for `user_id`: all without one; else those that pass the filter,
// or all of `batches` when none does.
std::vector<const json*> choose(const std::vector<const json*>& batches, const std::optional<std::string>& user_id,
                                const std::string& machine_id) {
  if (!user_id) return batches;
  std::vector<const json*> kept;
  for (const json* b : batches)
    if (batch_belongs_to_user(*b, *user_id, machine_id)) kept.push_back(b);
  return kept.empty() ? batches : kept;
}

bool starts_with(const json& batch, std::string_view prefix) {
  const json* id = find_key(batch, {"batchId"});
  return id && id->is_string() && id->get_ref<const std::string&>().starts_with(prefix);
}

// What names one video's run: its source's name and its output path.
std::optional<std::pair<std::string, std::string>> video_key(const json& file) {
  const json* name = find_key(file, {"originalFileName"});
  const json* out = find_key(file, {"compressedFilePath"});
  if (!name || !name->is_string() || !out || !out->is_string()) return std::nullopt;
  return std::make_pair(name->get<std::string>(), out->get<std::string>());
}

constexpr std::uint64_t kClockSlackMs = 1000;  // the two times come from different clocks

// A video job of a batch writes a record of its own, and the batch lists the same video
// again: such a record is marked here. The batch that ran it is the first batch record
// after it whose time span (its end less its duration, to its end) holds the record's
// time; it must list a video of the same name and output path. Other one-video records
// (the tool server's, a watcher's) have no such batch and stay.
std::vector<bool> repeated_by_batch(const std::vector<json>& batches) {
  std::vector<bool> repeated(batches.size(), false);
  std::multimap<std::uint64_t, std::size_t> waiting;  // video records by time, no batch decided yet
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const json& b = batches[i];
    const auto t = non_negative_integer(find_key(b, {"timestamp"}));
    if (!t) continue;
    if (starts_with(b, "batch-vid-")) {
      const json* files = find_key(b, {"files"});
      if (files && files->is_array() && files->size() == 1 && video_key((*files)[0])) waiting.emplace(*t, i);
      continue;
    }
    if (waiting.empty() || !starts_with(b, "batch_")) continue;
    double seconds = 0;
    if (const json* d = find_key(b, {"totalTimeTakenSeconds", "durationSeconds"}); d && d->is_number())
      seconds = std::max(0.0, d->get<double>());
    const double span_ms = std::min(seconds * 1000.0, static_cast<double>(*t));
    const std::uint64_t from = *t - static_cast<std::uint64_t>(span_ms);
    auto first = waiting.lower_bound(from > kClockSlackMs ? from - kClockSlackMs : 0);
    auto last = waiting.upper_bound(add(*t, kClockSlackMs));
    if (first == last) continue;
    std::multiset<std::pair<std::string, std::string>> listed;
    if (const json* files = find_key(b, {"files"}); files && files->is_array())
      for (const json& f : *files)
        if (auto k = video_key(f)) listed.insert(std::move(*k));
    for (auto it = first; it != last; it = waiting.erase(it)) {
      auto k = video_key(batches[it->second]["files"][0]);
      auto found = listed.find(*k);
      if (found == listed.end()) continue;
      listed.erase(found);
      repeated[it->second] = true;
    }
  }
  return repeated;
}

std::vector<const json*> pointers(const std::vector<json>& batches, bool only_with_files) {
  const std::vector<bool> repeated = repeated_by_batch(batches);
  std::vector<const json*> out;
  for (std::size_t i = 0; i < batches.size(); ++i)
    if (!repeated[i] && (!only_with_files || has_files(batches[i]))) out.push_back(&batches[i]);
  return out;
}

json member_or(const json& batch, const char* key, const json& fallback) {
  const json* v = find_key(batch, {key});
  return v ? *v : fallback;
}

struct Group {
  std::uint64_t files = 0, original = 0, compressed = 0;
  json to_json() const {
    const std::uint64_t saved = original > compressed ? original - compressed : 0;
    const double percent = saved_percent_exact(original, compressed);
    json g = json::object();
    g["compressedSize"] = compressed;
    g["files"] = files;
    g["originalSize"] = original;
    g["savedPercent"] = percent;
    g["savedSize"] = saved;
    return g;
  }
};

// The local date of an instant as yyyymmdd, or none when the zone rules fail.
std::optional<long> local_date(std::time_t t) {
  std::tm l{};
  if (!::localtime_r(&t, &l)) return std::nullopt;
  return (l.tm_year + 1900L) * 10000L + (l.tm_mon + 1L) * 100L + l.tm_mday;
}

}  // namespace

bool batch_belongs_to_user(const json& batch, const std::string& user_id, const std::string& machine_id) {
  const json* id = find_key(batch, {"userId"});
  if (!id || !id->is_string()) return true;
  const auto& text = id->get_ref<const std::string&>();
  return text == user_id || text == machine_id || text == "anonymous";
}

json compression_history(const std::vector<json>& batches, const std::optional<std::string>& user_id,
                         const std::string& machine_id) {
  json records = json::array();
  for (const json* batch : choose(pointers(batches, false), user_id, machine_id)) {
    if (!has_files(*batch)) continue;
    const json batch_id = member_or(*batch, "batchId", nullptr);
    const json owner = member_or(*batch, "userId", nullptr);
    const json timestamp = member_or(*batch, "timestamp", nullptr);
    const json synced = member_or(*batch, "synced", false);
    const json offline = member_or(*batch, "offline", false);
    for (json item : batch->at("files")) {
      if (item.is_object()) {
        item["batchId"] = batch_id;
        item["userId"] = owner;
        item["timestamp"] = timestamp;
        item["synced"] = synced;
        item["offline"] = offline;
      }
      records.push_back(std::move(item));
    }
  }
  return records;
}

namespace {

struct Groups {
  Group total, today;
  // One file record; `t` is its timestamp (0 when it has none).
  void count(const json& r, std::uint64_t t, std::uint64_t day_start_ms) {
    const std::uint64_t o = non_negative_integer(find_key(r, {"originalFileSize", "originalSize"})).value_or(0);
    const std::uint64_t c = non_negative_integer(find_key(r, {"compressedFileSize", "compressedSize"})).value_or(o);
    for (Group* g : {&total, &today}) {
      if (g == &today && t < day_start_ms) continue;
      g->files += 1;
      g->original = add(g->original, o);
      g->compressed = add(g->compressed, c);
    }
  }
  json to_json() const {
    json stats = json::object();
    stats["today"] = today.to_json();
    stats["total"] = total.to_json();
    return stats;
  }
};

}  // namespace

json compression_stats(const json& records, std::uint64_t day_start_ms) {
  Groups g;
  for (const json& r : records) g.count(r, non_negative_integer(find_key(r, {"timestamp"})).value_or(0), day_start_ms);
  return g.to_json();
}

json compression_stats(const std::vector<json>& batches, const std::optional<std::string>& user_id,
                       const std::string& machine_id, std::uint64_t day_start_ms) {
  // The same figures as over compression_history's records, read in place.
  Groups g;
  for (const json* batch : choose(pointers(batches, false), user_id, machine_id)) {
    if (!has_files(*batch)) continue;
    const json* ts = find_key(*batch, {"timestamp"});
    const std::uint64_t batch_time = non_negative_integer(ts).value_or(0);
    for (const json& item : batch->at("files"))
      g.count(item, item.is_object() ? batch_time : non_negative_integer(find_key(item, {"timestamp"})).value_or(0),
              day_start_ms);
  }
  return g.to_json();
}

json batch_compression_history(const std::vector<json>& batches, const std::optional<std::string>& user_id,
                               const std::string& machine_id) {
  json out = json::array();
  for (const json* b : choose(pointers(batches, true), user_id, machine_id)) out.push_back(*b);
  return out;
}

std::uint64_t start_of_local_day_ms(long long at_ms) {
  ::tzset();
  const std::time_t now = static_cast<std::time_t>(at_ms / 1000 - (at_ms % 1000 < 0 ? 1 : 0));
  const auto today = local_date(now);
  if (!today) return at_ms < 0 ? 0 : static_cast<std::uint64_t>(at_ms);
  // Back an hour at a time to a moment of an earlier date, then halve the gap
  // to the first second of today; no clock change lasts an hour twice in a row.
  std::time_t hi = now, lo = now - 3600;
  for (int steps = 0; steps < 72; ++steps) {
    auto d = local_date(lo);
    if (!d || *d < *today) break;
    hi = lo;
    lo -= 3600;
  }
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    auto d = local_date(mid);
    if (d && *d >= *today) hi = mid;
    else lo = mid;
  }
  return hi < 0 ? 0 : static_cast<std::uint64_t>(hi) * 1000u;
}

std::uint64_t start_of_local_day_ms() { return start_of_local_day_ms(now_ms()); }

namespace cmd {

CommandOutcome get_compression_history(const CommandRequest& req) {
  return compression_history(load_history(), cmd_args::GetCompressionHistory::from(req).user_id,
                             load_or_create_machine_id());
}

CommandOutcome get_compression_stats(const CommandRequest& req) {
  return compression_stats(load_history(), cmd_args::GetCompressionStats::from(req).user_id,
                           load_or_create_machine_id(), start_of_local_day_ms());
}

CommandOutcome get_batch_compression_history(const CommandRequest& req) {
  return batch_compression_history(load_history(), cmd_args::GetBatchCompressionHistory::from(req).user_id,
                                   load_or_create_machine_id());
}

}  // namespace cmd
}  // namespace qv
