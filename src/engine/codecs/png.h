#pragma once
// libpng, wrapped once (src/engine/codecs/png.cpp): the codecs' reader and writers, and this
// reader for small pictures such as icons.
#include <cstdint>
#include <string_view>

#include "core/app_handle.h"
#include "core/result.h"

namespace qv {

// 8-bit straight RGBA through libpng's simplified reader (palette, grey and 16-bit files converted,
// gamma applied as libpng does); refused when a side is 0 or above `max_side`.
Result<RgbaImage8> decode_png_rgba8(std::string_view bytes, std::uint32_t max_side);

}  // namespace qv
