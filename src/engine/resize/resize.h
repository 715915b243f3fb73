#pragma once
// Resizing: the target-size arithmetic of the resize options and the scaler.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "engine/compression_options.h"
#include "engine/image/image.h"

namespace qv {

struct ResizeTarget {
  std::uint32_t width = 0, height = 0;
  bool resizing_mode = false;  // one of "width", "height", "exact", "percent"
};

// The options' resize arithmetic for an image of w x h.
ResizeTarget resize_target_size(std::uint32_t w, std::uint32_t h, const ResizeSettings& settings);

// Whether an RGBA8 image of w x h stays within the decode budget (512 MiB).
bool resize_fits_budget(std::uint32_t w, std::uint32_t h);

// The image itself when no resize applies (moved through untouched with the
// rvalue form), else the scaled 8-bit RGBA image. Fails with a text only when the
// target would exceed the decode budget.
Result<DecodedImage> apply_resize_options(const DecodedImage& image, const ResizeSettings& settings);
Result<DecodedImage> apply_resize_options(DecodedImage&& image, const ResizeSettings& settings);

// Same size: the image untouched; else scaled to 8-bit RGBA (triangle filter
// widened by the reduction factor, premultiplied alpha). A target beyond the
// decode budget gives an empty image (0 x 0); the encoders refuse that with a text.
DecodedImage resize_image(const DecodedImage& image, std::uint32_t width, std::uint32_t height);
DecodedImage resize_image(DecodedImage&& image, std::uint32_t width, std::uint32_t height);

namespace detail {
// The fallback when the filter cannot get its memory: nearest neighbour in the
// image's own colour type.
DecodedImage resize_nearest(const DecodedImage& image, std::uint32_t width, std::uint32_t height);
}  // namespace detail

}  // namespace qv
