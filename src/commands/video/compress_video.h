#pragma once
// One video file from its options to its result: intake, output paths, encoder
// settings and argument list, the FFmpeg run, and the outcome with its history
// record. The batch, the watchers, the tool server and the page command call it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/compression_options.h"
#include "engine/output/output_paths.h"
#include "engine/results/video_compression_result.h"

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

// The file's result, success or failure; a failure rejects the call when FFmpeg cannot be
// obtained or started, or a path holds a NUL. `original_path` names the user's file when
// `input_path` is a local copy of it.
VideoCompressionResult compress_video(AppHandle* app, const std::string& input_path, const std::string& output_folder,
                                      const CompressionOptions& options,
                                      const std::optional<std::string>& original_path = std::nullopt,
                                      const VideoJobEnv& env = {});

// ---- the stages that decide without touching anything

// The file name of `path` (a trailing "/" does not count); the whole text
// when there is none ("", "/", "..").
std::string video_file_name(const std::string& path);
// The message for an input whose metadata cannot be read.
std::string missing_video_message(const std::string& input_path, const std::string& original_file_name);
// The extension of the user's file, lower case; "mp4" when it has none.
std::string video_source_extension(const std::string& source_path);

// Whether FFmpeg's output is delivered rather than the source kept.
bool keep_video_output(std::uint64_t original_size, std::uint64_t compressed_size, const std::string& output_ext,
                       const std::string& input_ext, bool target_size_mode);
// The history batch of one successful video ("batch-vid-<ms>").
json video_history_batch(const VideoCompressionResult& r, const std::string& user_id, long long now_ms,
                         bool watch_batch = false);

// ---- the output paths

struct VideoOutputPlan {
  std::filesystem::path ffmpeg_input;  // the local input, canonical when it resolves
  std::string input_extension;
  std::string output_extension;
  bool in_place = false;
  bool replaces_source = false;      // in place, or a folder output that would be the source itself
  std::filesystem::path final_file;  // where the result ends up
  std::string final_path;            // the same as text
  std::filesystem::path work_path;   // the file FFmpeg writes, delivered onto final_file when kept
  std::uint64_t original_size = 0;   // of the local input; 0 when unreadable
  // The engine's output paths: the work file (work_created tells whether it could be made) and
  // how it is delivered; the user's file gives the permission bits and, when asked, the times.
  OutputPaths paths;
};

// Names the output (the engine's rules: "_compressed" unless the name can stay,
// the source's folder never loses another file) and creates the output folder
// and the work file. `source_path` is the user's file, `local_input` what
// FFmpeg reads. `source_times`, read before anything read the file, are the times kept
// timestamps give the output.
VideoOutputPlan plan_video_output(const std::string& source_path, const std::filesystem::path& local_input,
                                  const std::string& output_folder, const CompressionOptions& options,
                                  OutputRegistry* claims, const std::optional<FileTimes>& source_times = std::nullopt);

namespace cmd {
CommandOutcome compress_video(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
