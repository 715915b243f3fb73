/*
 * Builds the stored JSON of one batch from its struct, and derives an owner id from the user info.
 * Neither function writes to the history; saving is left to the caller.
 */
#include "commands/history/history_record.h"

#include "services/history_store.h"

namespace qv {

json history_record_json(const HistoryRecord& r) {
  json b = json::object();
  b["batchId"] = r.batch_id;
  b["userId"] = r.user_id;
  b["fileCount"] = r.file_count;
  b["totalOriginalSize"] = r.total_original_size;
  b["totalCompressedSize"] = r.total_compressed_size;
  // The sizes are unsigned, so a batch that grew must not be subtracted: 100 bytes becoming 120
  // stores 0, not a wrapped huge number.
  b["totalSavedBytes"] =
      r.total_original_size > r.total_compressed_size ? r.total_original_size - r.total_compressed_size : 0;
  b["savingsPercentage"] = r.savings_percentage;
  b["averageCompressionRatio"] = r.savings_percentage;
  if (r.seconds) {
    b["totalTimeTakenSeconds"] = *r.seconds;
    b["durationSeconds"] = *r.seconds;
  }
  // Read when the JSON is built, not carried in the record.
  b["osInfo"] = build_os_info();
  b["isWatchBatch"] = r.watch_batch;
  if (!r.file_types.empty()) b["fileTypes"] = r.file_types;
  if (r.tally) {
    b["isCancelled"] = r.tally->cancelled;
    b["status"] = r.tally->status;
    b["skippedCount"] = r.tally->skipped;
    b["failedCount"] = r.tally->failed;
    b["successCount"] = r.tally->succeeded;
    b["reasons"] = r.tally->reasons;
  }
  b["files"] = r.files;
  b["timestamp"] = r.timestamp_ms;
  return b;
}

std::string history_user_id(const std::optional<json>& user_info) {
  if (!user_info || !user_info->is_object()) return "anonymous";
  const json* v = find_key(*user_info, {"id"});
  // An `id` of 7 is present but no text, so `userId` is not tried and the result is "anonymous".
  if (!v) v = find_key(*user_info, {"userId"});
  if (v && v->is_string()) return v->get<std::string>();
  return "anonymous";
}

}  // namespace qv
