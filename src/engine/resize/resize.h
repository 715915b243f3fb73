#pragma once
// Resizing: the target-size arithmetic of the resize options and the scaler.
#include <cstdint>

#include "core/json.h"
#include "engine/codecs/image.h"

namespace qv {

struct ResizeTarget {
  std::uint32_t width = 0, height = 0;
  bool resizing_mode = false;  // one of "width", "height", "exact", "percent"
};

// The options' resize arithmetic for an image of w x h.
ResizeTarget resize_target_size(std::uint32_t w, std::uint32_t h, const json& options);
// The image itself when no resize applies, else the scaled image.
DecodedImage apply_resize_options(const DecodedImage& image, const json& options);
// Same size: the image untouched; else scaled (8-bit RGBA, premultiplied filtering).
DecodedImage resize_image(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace qv
