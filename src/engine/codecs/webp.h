#pragma once
// libwebp, wrapped once (src/engine/codecs/webp.cpp): the codecs' decoder and encoder, this plain
// decode of a still picture, and the lossy encoder itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/image/image.h"

namespace qv {

// A still picture's pixels as stored: RGBA8 when it has alpha, else RGB8. No EXIF orientation is
// applied and no decode budget is checked; animated files are refused.
Result<DecodedImage> decode_webp_as_stored(std::string_view bytes);

// Lossy WebP of `width` x `height` packed RGBA8 pixels: libwebp's default configuration at
// `quality` (0..100), the alpha plane compressed.
Result<std::string> encode_webp_rgba8(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                      float quality);

}  // namespace qv
