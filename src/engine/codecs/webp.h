#pragma once
// libwebp, wrapped once (src/engine/codecs/webp.cpp): the codecs' decoder and encoder, and this
// plain decode of a still picture.
#include <string_view>

#include "core/result.h"
#include "engine/codecs/image.h"

namespace qv {

// A still picture's pixels as stored: RGBA8 when it has alpha, else RGB8. No EXIF orientation is
// applied and no decode budget is checked; animated files are refused.
Result<DecodedImage> decode_webp_as_stored(std::string_view bytes);

}  // namespace qv
