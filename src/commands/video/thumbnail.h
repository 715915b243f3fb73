#pragma once
// A still of a video one second in, as a JPEG data URL for the page's cards.
#include <optional>
#include <string>

#include "commands/command.h"

namespace qv {

inline constexpr const char* kThumbnailPrefix = "qv_thumb_";

// "data:image/jpeg;base64,..." of the frame at 00:00:01, or none when FFmpeg
// is not found (nothing is downloaded), cannot run or writes no image.
std::optional<std::string> generate_thumbnail(const std::string& path);

namespace cmd {
// The data URL or null; never an error.
CommandOutcome generate_thumbnail(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
