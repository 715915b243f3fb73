#pragma once
// Cutting one stretch out of a video: re-encoded (H.264 and AAC where the
// container holds them) into a new file beside the source (or where the
// caller says), one retry on failure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/video/probe.h"

namespace qv {

inline constexpr double TRIM_FALLBACK_DURATION = 0.1;

// The cut's length: end - start when start < end, else TRIM_FALLBACK_DURATION.
double trim_duration(double start, double end);
// "<stem>_trimmed_<round(start)>s-<round(end)>s.<ext>" beside `input_path`
// (as given): stem "video" and extension "mp4" when the name has none.
std::string trim_default_output_path(const std::string& input_path, double start, double end);
// FFmpeg's arguments for the cut (the program not included), with the encoders
// `container` (the output's lower-case extension) holds: VP9 and Opus in WebM,
// MPEG audio in MPEG program streams.
// Every sound track of the source that the container holds is kept
// (`audio_streams` as the probe found them), and each file of `cut_cues` (SubRip
// cues already cut to the stretch) becomes a subtitle stream where the container
// takes text; a GIF is written by FFmpeg's GIF encoder through a palette of its own.
std::vector<std::string> trim_arguments(double start, double duration, const std::string& input,
                                        const std::string& output, const std::string& container = "mp4",
                                        std::size_t audio_streams = 0, const std::vector<std::string>& cut_cues = {});

// SubRip text cut to the cues that show between `start` and `start + duration`,
// each held within that stretch and moved so that the stretch starts at 0.
std::string cut_subrip(const std::string& srt, double start, double duration);

// Why the streams or the length the probe found cannot give a cut into `container` starting
// at `start`: a sound-only file as a video, a silent one as sound, a start at or past the end.
std::optional<std::string> trim_refusal(const VideoMetadata& m, const std::string& container, double start);
// The note of a cut larger than its source.
std::string trim_larger_note(std::uint64_t cut_size, std::uint64_t source_size);

// A TrimVideoResult ({duration, note?, outputPath, outputSize, success} or
// {error, success}), or an error text: FFmpeg unobtainable, "Missing
// inputPath", a missing input, FFmpeg that cannot be started.
Result<json> trim_video(const json& options);

namespace cmd {
CommandOutcome trim_video(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
