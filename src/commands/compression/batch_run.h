#pragma once
// One batch run: every queued file through the pipeline on a worker pool of its
// own, videos one after another, per-file progress events, cancellation, the
// history record, and one typed outcome for each file.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/compression/batch_jobs.h"
#include "commands/compression/batch_outcome.h"
#include "commands/video/compress_video.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/memory_budget.h"
#include "core/result.h"
#include "engine/pipeline/compress_file.h"

namespace qv {

inline constexpr int PROGRESS_TICK_MS = 50;

// What a batch calls; the defaults are the real pipeline, tests replace them.
struct BatchHooks {
  std::function<Result<FileCompressionResult>(const CompressionJob&, const std::string& output_folder,
                                              const CompressFileEnv&)>
      compress_image;
  std::function<VideoJobAnswer(AppHandle*, const CompressionJob&, const std::string& output_folder, const VideoJobEnv&)>
      compress_video;
  std::function<std::optional<json>()> read_user;
  std::function<void(json)> append_history;
  std::function<void()> start_upload;
  unsigned hardware_threads = 0;                // 0: the CPUs this process may use
  std::shared_ptr<MemoryBudget> memory_budget;  // none: the process's
  std::function<void(unsigned)> on_pool_size;   // observes the pool's size
  std::function<void()> on_jobs_finished;       // the image pool and the video task have both ended
  // A watched folder's batch sets all three.
  bool recorded_as_watched = false;  // its history record says it is a watched folder's
  bool beyond_page_cancel = false;   // cancel_compression, which is the page's, leaves it alone
  bool one_image_on_caller = false;  // one image and no video: run on the calling thread, no pool
};
BatchHooks default_batch_hooks();

// Runs the entries and answers an outcome for each; an error only when the worker pool
// cannot be built. No entries: nothing runs and nothing is recorded. The options are read once.
Result<BatchOutcome> run_batch(AppHandle* app, const std::vector<FileEntry>& entries, const std::string& output_folder,
                               const json& compression_options, const BatchHooks& hooks = default_batch_hooks());
Result<BatchOutcome> run_batch(AppHandle* app, const std::vector<FileEntry>& entries, const std::string& output_folder,
                               const BatchOptions& options, const BatchHooks& hooks = default_batch_hooks());

// Cancels every running image batch and video job; emits the "cancelled" payload.
void cancel_compression(AppHandle* app);

}  // namespace qv
