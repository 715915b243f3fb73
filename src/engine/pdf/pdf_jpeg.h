#pragma once
// JPEG in PDF image streams: decoded as the viewer sees it (no EXIF rotation,
// components kept as they are) and encoded again with the same components.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/image.h"

namespace qv::pdf {

struct JpegPixels {
  std::uint32_t width = 0, height = 0;
  int components = 0;  // 1 (grey) or 3 (RGB)
  PixelBuffer data;
};

struct JpegInfo {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  int precision = 0;
};

// Whether the samples of an image fit the decode limit a plain image file has (kDecodeBudgetBytes).
bool within_decode_limit(std::uint32_t width, std::uint32_t height, int components);
// Header only; none when the bytes are not a readable JPEG.
std::optional<JpegInfo> read_jpeg_info(std::string_view bytes);
// Full decode; none on any error or warning (a truncated stream is not decoded).
std::optional<JpegPixels> decode_jpeg(std::string_view bytes);
// Baseline, no chroma subsampling; none on failure.
std::optional<std::string> encode_jpeg(const JpegPixels& pixels, int quality);

}  // namespace qv::pdf
