#pragma once
// A decoded image: its pixels in the colour type the source had.
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

enum class ColorType { L8, LA8, RGB8, RGBA8, L16, LA16, RGB16, RGBA16 };

inline unsigned channels_of(ColorType t) {
  switch (t) {
    case ColorType::L8:
    case ColorType::L16: return 1;
    case ColorType::LA8:
    case ColorType::LA16: return 2;
    case ColorType::RGB8:
    case ColorType::RGB16: return 3;
    default: return 4;
  }
}
inline unsigned bytes_per_sample(ColorType t) {
  switch (t) {
    case ColorType::L16:
    case ColorType::LA16:
    case ColorType::RGB16:
    case ColorType::RGBA16: return 2;
    default: return 1;
  }
}
inline bool has_alpha(ColorType t) {
  return t == ColorType::LA8 || t == ColorType::RGBA8 || t == ColorType::LA16 || t == ColorType::RGBA16;
}

// A picture's pixel size.
struct Dimensions {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Dimensions&) const = default;
};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::RGBA8;
  // Row-major, tightly packed; 16-bit samples in native byte order.
  std::vector<std::uint8_t> data;

  bool empty() const { return width == 0 || height == 0; }
};

// Conversions used by the encoders (straight alpha; 16-bit samples scaled to 8).
DecodedImage to_rgba8(const DecodedImage& img);
DecodedImage to_rgb8(const DecodedImage& img);  // alpha dropped
DecodedImage to_l8(const DecodedImage& img);

}  // namespace qv
