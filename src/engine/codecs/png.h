#pragma once
// libpng, wrapped once (src/engine/codecs/png.cpp): the codecs' reader and writers, this reader
// for small pictures such as icons, and a plain RGBA writer.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/result.h"

namespace qv {

// 8-bit straight RGBA through libpng's simplified reader (palette, grey and 16-bit files converted,
// gamma applied as libpng does); refused when a side is 0 or above `max_side`.
Result<RgbaImage8> decode_png_rgba8(std::string_view bytes, std::uint32_t max_side);

// An 8-bit RGBA PNG (colour type 6) of `width` x `height` packed pixels, with the adaptive filter
// choice per row and zlib at `level` (1 fastest .. 9 smallest). The error is libpng's message.
Result<std::string> encode_png_rgba8(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, int level);

}  // namespace qv
