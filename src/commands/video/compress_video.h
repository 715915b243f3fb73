#pragma once
// One video job as its callers run it: the engine's compression of the file, with the
// FFmpeg it may download, its progress events and its history record. The batch, the
// watchers, the tool server and the page command call it.
#include <functional>
#include <optional>
#include <string>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/cancel.h"
#include "core/json.h"
#include "engine/compression_options.h"
#include "engine/output/output_paths.h"
#include "engine/results/video_compression_result.h"
#include "engine/video/video_job.h"

namespace qv {

// What a batch hands to each of its videos.
struct VideoJobEnv {
  OutputRegistry* claims = nullptr;     // the batch's output names
  const CancelToken* cancel = nullptr;  // the batch's cancellation, watched beside the job's own
  bool watch_batch = false;             // a watched folder's file: its history record says so
  // A source the probe finds truncated fails with incomplete_source_error(), before FFmpeg runs.
  bool whole_source = false;
  // Takes the history record instead of the history file, when set.
  std::function<void(json)> append_history;
};

// The file's result or its error; the job is rejected when FFmpeg cannot be obtained or
// started, or a path holds a NUL. `original_path` names the user's file when `input_path` is a
// local copy of it. A success is recorded in the history.
VideoJobAnswer compress_video(AppHandle* app, const std::string& input_path, const std::string& output_folder,
                              const CompressionOptions& options,
                              const std::optional<std::string>& original_path = std::nullopt,
                              const VideoJobEnv& env = {});

// The history batch of one successful video ("batch-vid-<ms>").
json video_history_batch(const VideoCompressionResult& r, const std::string& user_id, long long now_ms,
                         bool watch_batch = false);

namespace cmd {
CommandOutcome compress_video(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
