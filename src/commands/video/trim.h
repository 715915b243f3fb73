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
// One subtitle stream of the source, its cues already cut to the stretch into a file of its own.
struct CutCueFile {
  std::string path;
  bool ass = false;             // ASS cues, copied as they are; else SubRip, written in the container's text format
  std::string language, title;  // the source stream's, given to the output's
};

// FFmpeg's arguments for the cut (the program not included), with the encoders
// `container` (the output's lower-case extension) holds: VP9 and Opus in WebM,
// MPEG audio in MPEG program streams.
// Every sound track of the source that the container holds is kept
// (`audio_streams` as the probe found them), each of `cut_cues` becomes a subtitle stream
// where the container takes text, and the source's attached files (fonts) stay where it
// holds them; a GIF is written by FFmpeg's GIF encoder through a palette of its own. A high
// dynamic range source (`hdr`) is mapped onto standard range BT.709: the cut is written 8-bit.
std::vector<std::string> trim_arguments(double start, double duration, const std::string& input,
                                        const std::string& output, const std::string& container = "mp4",
                                        std::size_t audio_streams = 0, const std::vector<CutCueFile>& cut_cues = {},
                                        std::size_t attachments = 0, bool hdr = false);

// SubRip text cut to the cues that show between `start` and `start + duration`,
// each held within that stretch and moved so that the stretch starts at 0.
std::string cut_subrip(const std::string& srt, double start, double duration);
// ASS text cut the same way: the script's header and styles as they are, each event that shows
// in the stretch held within it and moved.
std::string cut_ass(const std::string& ass, double start, double duration);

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
