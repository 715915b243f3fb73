#pragma once
// The batch command: every queued file through the pipeline on a worker pool of
// its own, videos one after another, per-file progress events, cancellation,
// the batch result and its history record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/video/compress_video.h"
#include "core/app_handle.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/memory_budget.h"
#include "core/result.h"
#include "engine/pipeline/compress_file.h"

namespace qv {

inline constexpr int PROGRESS_TICK_MS = 50;
inline constexpr std::uint64_t LARGE_FILE_ONE_THREAD_BYTES = 104857600;
inline constexpr std::uint64_t LARGE_FILE_TWO_THREADS_BYTES = 31457280;
inline constexpr unsigned MAX_POOL_THREADS = 8;

// One element of filesArray as the batch reads it.
struct FileEntry {
  std::string path;
  std::string name;
  std::optional<std::string> hydrated_path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> relative_path;
  std::optional<std::string> full_source_path;
  json overrides;  // object or null
};
FileEntry read_file_entry(const json& element);

// One job of a batch.
struct CompressionJob {
  std::string name;
  std::string input_path;   // hydratedPath when given, else the path
  std::string source_path;  // the entry's path
  std::optional<std::string> hydrated_path;
  std::size_t index = 0;
  CompressionOptions options;
  bool video = false;
  // Kept timestamps: the source's times, read before the batch first reads the file.
  std::optional<FileTimes> source_times;
};

// The job's options: compressionOptions with relativePath and the overrides laid over it.
json merged_job_options(const json& compression_options, const FileEntry& entry);
// Folder roots to mirror, in order, de-duplicated by exact text.
std::vector<std::string> folder_roots(const std::vector<FileEntry>& entries);
// Worker threads for the image jobs' input lengths (none: unreadable).
unsigned pool_size_for(const std::vector<std::optional<std::uint64_t>>& lengths, unsigned hardware_threads);
// Palette quantiser (OpenMP) threads of each of `workers` workers: max(1, cores / workers), so
// a full pool keeps to the machine's cores (4 when they are not known).
int quantiser_threads_for(unsigned cores, unsigned workers);
// Only our own temporary cloud copies are removed after a job.
bool is_own_hydrated_copy(const std::string& path);

// What a batch calls; the defaults are the real pipeline, tests replace them.
struct BatchHooks {
  std::function<Result<FileCompressionResult>(const CompressionJob&, const std::string& output_folder,
                                              const CompressFileEnv&)>
      compress_image;
  std::function<Result<VideoCompressionResult>(AppHandle*, const CompressionJob&, const std::string& output_folder,
                                               const VideoJobEnv&)>
      compress_video;
  std::function<std::optional<json>()> read_user;
  std::function<void(json)> append_history;
  std::function<void()> start_upload;
  unsigned hardware_threads = 0;                // 0: the CPUs this process may use
  std::shared_ptr<MemoryBudget> memory_budget;  // none: the process's
  std::function<void(unsigned)> on_pool_size;   // observes the pool's size
  std::function<void()> on_jobs_finished;       // the image pool and the video task have both ended
  // A watched folder's file: its history record says so, and cancel_compression,
  // which is the page's, leaves the batch alone.
  bool watch_batch = false;
};
BatchHooks default_batch_hooks();

// The BatchCompressionResult, members in their declared order; an error only when
// the worker pool cannot be built.
Result<ordered_json> compress_images(AppHandle* app, const json& files_array, const std::string& output_folder,
                                     const json& compression_options, const BatchHooks& hooks = default_batch_hooks());

// Cancels every running image batch and video job; emits the "cancelled" payload.
void cancel_compression(AppHandle* app);

// "batch_<ms>", with a suffix when another batch of this process ended in the same millisecond.
std::string next_batch_id();

namespace cmd {
CommandOutcome compress_images(const CommandRequest& req);
CommandOutcome cancel_compression(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
