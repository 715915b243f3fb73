#pragma once
// Previews and pixel sizes of single files for the page's file cards.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/command.h"
#include "core/result.h"
#include "engine/image/image.h"

namespace qv {

inline constexpr std::uint32_t PREVIEW_MAX_SIDE = 256;
inline constexpr std::uint64_t PREVIEW_RAW_LIMIT = 2097151;  // the largest file embedded unchanged

// The sides of a thumbnail that fits max_side x max_side, keeping the aspect ratio
// (never enlarged; each side at least 1).
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_side = PREVIEW_MAX_SIDE);
// Box-filter shrink of an 8-bit image: each source pixel counts towards exactly one output pixel.
DecodedImage box_thumbnail(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

// A baseline JPEG of an 8-bit grey or RGB image.
Result<std::string> encode_preview_jpeg(const DecodedImage& image, int quality = 75);

// "data:image/jpeg;base64,..." of a HEIC preview fitting 256 x 256; none when it cannot be made.
std::optional<std::string> heic_thumbnail_data_url(const std::filesystem::path& path);

// The preview as a data URL, or none when it cannot be made.
std::optional<std::string> image_preview_data_url(const std::filesystem::path& path);

struct PixelSize {
  std::uint32_t width = 0, height = 0;
};
// The first probe that answers: HEIC through FFmpeg (not an AVIF, nor a HEIF turned, mirrored or
// cropped, whose stored size FFmpeg would give), the header, FFmpeg, an FFmpeg decode; else 0 x 0.
PixelSize image_pixel_size(const std::filesystem::path& path);

namespace cmd {
CommandOutcome get_image_base64(const CommandRequest&);
CommandOutcome get_image_dimensions(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
