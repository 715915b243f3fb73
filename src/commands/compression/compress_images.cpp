/*
 * Runs a batch compression for the page and shapes its answer. The command unpacks the request and
 * calls the qv function of the same name, which hands the paths to remember_path, reads each array
 * element into an entry and passes the entries to run_batch. A failed run goes back as an error; a
 * finished or cancelled one goes through batch_answer, which builds the JSON key by key because
 * ordered_json keeps insertion order.
 */
#include "commands/compression/compress_images.h"

#include <utility>
#include <vector>

#include "command_arg_readers.h"
#include "services/known_names.h"

namespace qv {

namespace {

// The same keys as a full answer but for batchId, which is left out here.
ordered_json empty_answer() {
  ordered_json r;
  r["success"] = true;
  r["message"] = nullptr;
  r["totalOriginalSize"] = 0;
  r["totalCompressedSize"] = 0;
  r["totalSavingsPercentage"] = 0.0;
  r["totalTimeTakenSeconds"] = 0.0;
  r["totalFilesCount"] = 0;
  r["successfulCompressionsCount"] = 0;
  r["failedCompressionsCount"] = 0;
  r["results"] = ordered_json::array();
  return r;
}

}  // namespace

// A batch of no files answers success even when cancelled, since the count is tested first.
// Otherwise only a cancel clears success: 3 failures among 10 files still give true, and the page
// learns of them from failedCompressionsCount.
ordered_json batch_answer(const BatchOutcome& o) {
  if (o.file_count == 0) return empty_answer();
  ordered_json answer;
  answer["success"] = !o.cancelled;
  answer["batchId"] = o.batch_id;
  if (o.cancelled) answer["message"] = kBatchCancelledText;
  else answer["message"] = nullptr;
  answer["totalOriginalSize"] = o.original_size;
  answer["totalCompressedSize"] = o.compressed_size;
  answer["totalSavingsPercentage"] = o.saved_percentage;
  answer["totalTimeTakenSeconds"] = o.seconds;
  answer["totalFilesCount"] = o.file_count;
  answer["successfulCompressionsCount"] = o.succeeded;
  answer["failedCompressionsCount"] = o.failed;
  // Files delivered over the user's target size: counted among the successes, and said apart.
  if (o.target_missed > 0) answer["targetSizeMissedCount"] = o.target_missed;
  // Each entry keeps the byte order of its keys, as the history record stores it.
  ordered_json results = ordered_json::array();
  for (const auto& f : o.files) results.push_back(ordered_json(json(f)));
  answer["results"] = std::move(results);
  return answer;
}

Result<ordered_json> compress_images(AppHandle* app, const json& files_array, const std::string& output_folder,
                                     const json& compression_options, const BatchHooks& hooks) {
  remember_paths_in(files_array);
  remember_path(output_folder);
  std::vector<FileEntry> entries;
  // Anything but an array leaves the list empty, and run_batch is still called with it.
  if (files_array.is_array()) {
    entries.reserve(files_array.size());
    for (const auto& el : files_array) entries.push_back(read_file_entry(el));
  }
  auto outcome = run_batch(app, entries, output_folder, compression_options, hooks);
  if (!outcome.ok()) return outcome.failure();
  return batch_answer(*outcome);
}

namespace cmd {

CommandOutcome compress_images(const CommandRequest& req) {
  const auto a = cmd_args::CompressImages::from(req);
  auto r = qv::compress_images(req.app, a.files_array, a.output_folder, a.compression_options, default_batch_hooks());
  if (!r.ok()) return r.failure();
  return *r;  // BatchCompressionResult keeps its declared member order
}

// The answer is true whether or not a batch was running.
CommandOutcome cancel_compression(const CommandRequest& req) {
  qv::cancel_compression(req.app);
  return json(true);
}

}  // namespace cmd
}  // namespace qv
