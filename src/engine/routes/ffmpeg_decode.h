#pragma once
// HEIC recognition, FFmpeg-assisted decoding (HEIC and colour formats the
// codecs refuse) and FFmpeg's view of an image's size.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/codecs/image.h"
#include "engine/routes/routes.h"

namespace qv {

// HEIC by extension or content, the FFmpeg probe and decoders, open_image_file
// and known_or_header_dimensions are declared in routes.h.

// The same content test on the first bytes of a file.
bool has_heif_brand(std::string_view head);

// The first size FFmpeg prints for a video stream or a tile grid.
std::optional<Dimensions> parse_ffmpeg_dimensions(std::string_view stderr_text);

// "data:image/jpeg;base64,..." of a preview fitting 256 x 256; none when it cannot be made.
std::optional<std::string> heic_thumbnail_data_url(const std::filesystem::path& path);

// A unique path in the private temporary folder: "<prefix><pid>-<nanos>-<seq>.<ext>".
Result<std::filesystem::path> unique_temp_path(std::string_view prefix, std::string_view ext);

// Removes a file when it goes out of scope.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path p) : path_(std::move(p)) {}
  ~TempFileGuard() { std::error_code ec; std::filesystem::remove(path_, ec); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }
 private:
  std::filesystem::path path_;
};

}  // namespace qv
