#pragma once
// One video file from its options to its result: intake, output paths, encoder settings and
// argument list, the FFmpeg run, the checks of what it wrote and the delivery.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/result.h"
#include "engine/compression_options.h"
#include "engine/output/output_paths.h"
#include "engine/results/video_compression_result.h"
#include "engine/video/encode_settings.h"
#include "engine/video/probe.h"
#include "engine/video/transcode.h"

namespace qv {

struct VideoJobInput {
  std::string input_path;  // what FFmpeg reads: the user's file, or a local copy of it
  std::string output_folder;
  CompressionOptions options;
  std::optional<std::string> original_path;  // the user's file when `input_path` is a copy of it
  OutputRegistry* claims = nullptr;          // the batch's output names
  const CancelToken* cancel = nullptr;       // the batch's cancellation, watched beside the job's own
  // A source the probe finds truncated fails with incomplete_source_error(), before FFmpeg runs.
  bool whole_source = false;
  // Asked once the paths are found sound: the FFmpeg to run, or why there is none. Required.
  std::function<Result<std::filesystem::path>()> ffmpeg;
  // The encode's percent, with the file's name as the result gives it.
  std::function<void(const std::string& file_name, double percent)> on_progress;
};

// The file's result or its error; the job is rejected when FFmpeg cannot be obtained or
// started, or a path holds a NUL.
VideoJobAnswer compress_video_file(const VideoJobInput& job);

// ---- the stages that decide without touching anything

// The file name of `path` (a trailing "/" does not count); the whole text
// when there is none ("", "/", "..").
std::string video_file_name(const std::string& path);
// The name a video's result and its failure record carry: `source_path`'s (the user's file), as text.
std::string video_result_name(const std::string& source_path);
// The message for an input whose metadata cannot be read.
std::string missing_video_message(const std::string& input_path, const std::string& original_file_name);
// The extension of the user's file, lower case; "mp4" when it has none.
std::string video_source_extension(const std::string& source_path);

// The answer for a damaged (cut short) source asked to be replaced in place.
inline constexpr const char* kDamagedInPlaceText =
    "The file is damaged (its data ends before its own length says): it is not replaced by what could be read of it; "
    "compress it into a folder instead";
// The note of an output made from a damaged source: how much of it FFmpeg read.
std::string damaged_source_note(double read_seconds, double declared_seconds);
// Why the streams the probe found cannot give `container` (a sound-only file as a video or with a
// target size, a silent video as sound); none when they can.
std::optional<std::string> probe_refusal(const VideoMetadata& m, const std::string& container,
                                         const CompressionOptions& options);

// The video rate a target size is aimed at again with, from what a run wrote (`written` bytes,
// of which its statistics name the video's): none when the output lies within 0.85 and 1.0 of
// the target, cannot be told apart or is at the lowest rate already.
std::optional<std::uint32_t> reaimed_video_kbps(const VideoEncodeSettings& s, const FfmpegRunOutcome& run,
                                                std::uint64_t written);
// The note of an output the lowest video rate keeps above its target.
std::string target_out_of_reach_note(double target_mb, std::uint64_t written);

// Whether FFmpeg's output is delivered rather than the source kept.
bool keep_video_output(std::uint64_t original_size, std::uint64_t compressed_size, const std::string& output_ext,
                       const std::string& input_ext, bool target_size_mode);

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

}  // namespace qv
