#pragma once
// A media file's duration, overall bit rate and frame size, read from the
// description FFmpeg prints on stderr when it is given an input and no output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

struct VideoMetadata {
  double duration = 0.0;  // seconds
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> width, height;  // present together
  // FFmpeg or the container's own sizes say the data ends early: a file still being
  // written, or cut short. Not part of the JSON form.
  bool truncated = false;
};

// {duration, bitrateKbps, width, height} in this order; absent values and a
// duration that is not finite as null.
ordered_json video_metadata_json(const VideoMetadata& m);

// Reads FFmpeg's description (already valid UTF-8) line by line; for each
// field the last line that sets it wins. Never fails: no usable line gives
// duration 0 and the rest absent. FFmpeg's words for data that ends early
// mark the record truncated.
VideoMetadata parse_video_metadata(std::string_view description);

// Whether an MP4/MOV, Matroska/WebM or RIFF (AVI) file's top-level sizes reach past its
// end, or an MP4/MOV ends without its movie box; false for other files.
bool container_ends_early(const std::filesystem::path& path);

// Ensures FFmpeg (downloading it without events when the build can), then
// probes the file. Errors: a cloud placeholder, FFmpeg unobtainable, a
// missing file, FFmpeg that cannot be started.
Result<VideoMetadata> get_video_metadata(const std::string& path);

namespace cmd {
CommandOutcome get_video_metadata(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
