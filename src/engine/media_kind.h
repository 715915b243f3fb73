#pragma once
// What kind of file a path names, from its extension alone (the lists are the formats table's).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/formats.h"

namespace qv {

// The text after the last "." of the final component: none for "README", ".mp4" and "..";
// empty for "name."; empty when the extension is not valid UTF-8. Not lower-cased.
std::optional<std::string> path_extension(const std::filesystem::path& path);
// The same, lower-cased; empty text when there is none.
std::string lower_extension(const std::filesystem::path& path);

bool is_supported_media_extension(std::string_view ext);
bool is_video_extension(const std::filesystem::path& path);
// A video or sound file the video engine takes, whether a picker offers its extension or not.
bool is_audio_video_file(const std::filesystem::path& path);
bool has_heic_extension(std::string_view ext);
MediaKind media_kind_of(const std::filesystem::path& path);

}  // namespace qv
