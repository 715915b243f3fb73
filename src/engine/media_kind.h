#pragma once
// What kind of file a path names, from its extension alone.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

enum class MediaKind { Video, Pdf, Image, Unsupported };
enum class ImageFormat { JPEG, PNG, GIF, WebP, TIFF, BMP, ICO, AVIF };

inline constexpr std::array<std::string_view, 30> SUPPORTED_MEDIA_EXTENSIONS = {
    "jpg", "jpeg", "png", "webp", "gif", "bmp", "tiff", "tif", "svg", "avif", "heic", "heif", "jxl", "icns", "apng",
    "pdf", "mp4", "mov", "avi", "mkv", "webm", "wmv", "flv", "m4v", "3gp", "mpeg", "mpg", "ts", "mts", "vob"};
inline constexpr std::array<std::string_view, 14> VIDEO_EXTENSIONS = {
    "mp4", "mov", "avi", "mkv", "webm", "wmv", "flv", "m4v", "3gp", "mpeg", "mpg", "ts", "mts", "vob"};
inline constexpr std::array<std::string_view, 6> HEIC_EXTENSIONS = {"heic", "heif", "heics", "heifs", "hif", "avci"};

// The text after the last "." of the final component: none for "README", ".mp4" and "..";
// empty for "name."; empty when the extension is not valid UTF-8. Not lower-cased.
std::optional<std::string> path_extension(const std::filesystem::path& path);
// The same, lower-cased; empty text when there is none.
std::string lower_extension(const std::filesystem::path& path);

bool is_supported_media_extension(std::string_view ext);
bool is_video_extension(const std::filesystem::path& path);
bool has_heic_extension(std::string_view ext);
ImageFormat image_format_for_extension(std::string_view ext);
MediaKind media_kind_of(const std::filesystem::path& path);
// The canonical lower-case extension written for a format ("jpg", "png", "gif", "webp", "tiff", "bmp", "ico", "avif").
std::string_view extension_for_format(ImageFormat f);

// Recreates the source tree's folders under `target` and copies its non-media
// files there (names beginning with "." skipped with everything below them).
Status mirror_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qv
