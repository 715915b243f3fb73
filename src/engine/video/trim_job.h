#pragma once
// Cutting one stretch out of a video: re-encoded (H.264 and AAC where the container holds
// them) into a new file beside the source (or where the caller says), one retry on failure.
// It is handed the FFmpeg to run; a trim is not stopped by a cancel of video compression.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "engine/results/trim_video_result.h"
#include "engine/video/cue_cut.h"
#include "engine/video/probe.h"
#include "engine/video/trim_arguments.h"

namespace qv {

inline constexpr double TRIM_FALLBACK_DURATION = 0.1;

// The cut's length: end - start when start < end, else TRIM_FALLBACK_DURATION.
double trim_duration(double start, double end);
// "<stem>_trimmed_<round(start)>s-<round(end)>s.<ext>" beside `input_path`
// (as given): stem "video" and extension "mp4" when the name has none.
std::string trim_default_output_path(const std::string& input_path, double start, double end);

// Why the streams or the length the probe found cannot give a cut into `container` starting
// at `start`: a sound-only file as a video, a silent one as sound, a start at or past the end.
std::optional<std::string> trim_refusal(const VideoMetadata& m, const std::string& container, double start);
// The note of a cut larger than its source.
std::string trim_larger_note(std::uint64_t cut_size, std::uint64_t source_size);

struct TrimJobInput {
  std::filesystem::path ffmpeg;
  std::string input_path;
  double start = 0, end = 0;  // seconds
  std::string output_path;    // empty: trim_default_output_path()
};

// The cut's result or its error; the trim is rejected when a path holds a NUL or cannot be
// passed on, the input is missing or no regular file, or FFmpeg cannot be started.
TrimJobAnswer trim_video_file(const TrimJobInput& job);

}  // namespace qv
