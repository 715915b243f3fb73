/*
 * Turns a finished batch into its history record and makes batch ids. The totals and the
 * percentage are taken over as finish_batch worked them out; the status word and the reasons are
 * derived here from the counts and the files. A cancelled batch is recorded as cancelled whatever
 * its counts say.
 */
#include "commands/compression/batch_record.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/fs.h"

namespace qv {

namespace {

std::string batch_status(const BatchOutcome& o, std::uint64_t saved) {
  const std::uint64_t n = o.file_count;
  // Without the n > 0 test an empty batch would read as failed, 0 being equal to 0. One failure
  // among three files falls through to the tests on size.
  if (o.failed == n && n > 0) return "failed";
  if (o.skipped > 0 && o.succeeded == 0) return "skipped";
  if (saved > 0) return "completed";
  // Sources were counted but nothing was saved: 900 bytes in and 900 or more out is "skipped".
  if (o.original_size > 0) return "skipped";
  return "completed";
}

// At most five texts: the cancel first, then each file's reason and error as they come.
std::vector<std::string> reason_list(const BatchOutcome& o) {
  std::vector<std::string> reasons;
  std::set<std::string> seen;
  if (o.cancelled) reasons.emplace_back("Cancelled by user");
  for (const auto& f : o.files) {
    // Kept in a local because the loop below takes its address.
    const std::string reason = f.reason();
    for (const std::string* text : {&reason, &f.error}) {
      // Leaves only the inner loop; later files still pass through but add nothing.
      if (reasons.size() > 4) break;
      if (text->empty() || seen.count(*text)) continue;
      seen.insert(*text);
      reasons.push_back(*text);
    }
  }
  return reasons;
}

}  // namespace

HistoryRecord batch_history_record(const BatchOutcome& o, const std::string& user_id, bool watch_batch,
                                   long long now_ms) {
  // Compared before subtracting, since the sizes are unsigned: 100 bytes grown to 120 gives 0
  // instead of wrapping round.
  const std::uint64_t saved = o.original_size > o.compressed_size ? o.original_size - o.compressed_size : 0;
  HistoryRecord r;
  r.batch_id = o.batch_id;
  r.user_id = user_id;
  r.file_count = o.file_count;
  r.total_original_size = o.original_size;
  r.total_compressed_size = o.compressed_size;
  r.savings_percentage = o.saved_percentage;
  r.seconds = o.seconds;
  r.watch_batch = watch_batch;
  r.tally = HistoryRecord::Tally{.cancelled = o.cancelled,
                                 .status = o.cancelled ? std::string("cancelled") : batch_status(o, saved),
                                 .skipped = o.skipped,
                                 .failed = o.failed,
                                 .succeeded = o.succeeded,
                                 .reasons = reason_list(o)};
  r.files = json::array();
  for (const auto& f : o.files) r.files.push_back(json(f));
  // A clock before the epoch is held at 0, as a negative value would turn huge in the unsigned
  // field.
  r.timestamp_ms = static_cast<std::uint64_t>(std::max<long long>(now_ms, 0));
  return r;
}

std::string next_batch_id() {
  static std::mutex mu;
  static long long last_ms = -1;
  static unsigned seq = 0;
  long long ms = std::max<long long>(now_ms(), 0);
  std::lock_guard<std::mutex> l(mu);
  // Three calls in turn within millisecond 1000 give batch_1000, batch_1000_1 and batch_1000_2.
  if (ms == last_ms) return "batch_" + std::to_string(ms) + "_" + std::to_string(++seq);
  last_ms = ms;
  seq = 0;
  return "batch_" + std::to_string(ms);
}

}  // namespace qv
