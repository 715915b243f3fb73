/*
 * Converts decoded pixels of any colour type to 8-bit RGBA, RGB or grey. The whole-image
 * conversions first check that the buffer holds all its pixels, then allocate an output without
 * clearing it and write it in full; a short buffer gives zeroed pixels instead. RGB and RGBA
 * output is made row by row in convert_row, which the public row functions share, so both routes
 * give the same bytes. Layouts without a fast path are read one pixel at a time through rgba_at.
 */
#include "engine/image/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {
namespace {

// The samples lie in a byte buffer, so they are copied out with memcpy: a cast to a 16-bit pointer
// would break the aliasing rules.
inline std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
// 16-bit sample to 8 bits, rounded.
inline std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// The sample `ch` of pixel `i` as 8 bits.
inline std::uint8_t sample8(const DecodedImage& img, std::size_t i, unsigned ch) {
  const unsigned n = channels_of(img.color);
  // The sample index is doubled to get a byte offset: channel 1 of pixel 2 in RGB16 is at (2 * 3 +
  // 1) * 2 = 14.
  if (bytes_per_sample(img.color) == 2) return to8(load16(img.data.data() + (i * n + ch) * 2));
  return img.data[i * n + ch];
}

// Grey, red, green, blue and alpha of pixel i in 8 bits.
inline void rgba_at(const DecodedImage& img, std::size_t i, std::uint8_t out[4]) {
  switch (img.color) {
    case ColorType::L8:
    case ColorType::L16:
      out[0] = out[1] = out[2] = sample8(img, i, 0);
      out[3] = 255;
      break;
    case ColorType::LA8:
    case ColorType::LA16:
      out[0] = out[1] = out[2] = sample8(img, i, 0);
      out[3] = sample8(img, i, 1);
      break;
    case ColorType::RGB8:
    case ColorType::RGB16:
      for (unsigned c = 0; c < 3; ++c) out[c] = sample8(img, i, c);
      out[3] = 255;
      break;
    // RGBA8 and RGBA16, the two types left, bring their own alpha.
    default:
      for (unsigned c = 0; c < 4; ++c) out[c] = sample8(img, i, c);
      break;
  }
}

// The width is widened before the multiplication, as a 32-bit product would wrap: 65536 x 65536
// would give 0.
std::size_t pixel_count(const DecodedImage& img) { return static_cast<std::size_t>(img.width) * img.height; }

// The pixel readers do no bounds checks, so this must hold before they run. A buffer longer than
// needed passes.
bool holds_all_pixels(const DecodedImage& img) {
  return img.data.size() >= pixel_count(img) * codec::pixel_bytes(img.color);
}

// A forward range of `Unfilled` markers, so a buffer can be sized without clearing it.
class UnfilledIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Unfilled;
  using difference_type = std::ptrdiff_t;
  using pointer = const Unfilled*;
  using reference = const Unfilled&;
  explicit UnfilledIterator(std::size_t i = 0) : i_(i) {}
  reference operator*() const {
    // Static because operator* returns a reference, which must outlive the call.
    static const Unfilled marker;
    return marker;
  }
  UnfilledIterator& operator++() {
    ++i_;
    return *this;
  }
  UnfilledIterator operator++(int) {
    UnfilledIterator old = *this;
    ++i_;
    return old;
  }
  bool operator==(const UnfilledIterator& o) const { return i_ == o.i_; }
  // Vector's range constructor measures a forward range first, so the buffer is allocated once at
  // its final size.
  difference_type operator-(const UnfilledIterator& o) const { return static_cast<difference_type>(i_ - o.i_); }

 private:
  std::size_t i_;
};

// Pixels [x0, x0 + n) of row y into RGBA8 or RGB8 (`out_channels` 4 or 3).
void convert_row(const DecodedImage& img, std::uint32_t y, std::uint8_t* out, unsigned out_channels) {
  const std::size_t w = img.width;
  const std::size_t first = static_cast<std::size_t>(y) * w;
  const std::uint8_t* s = img.data.data() + first * codec::pixel_bytes(img.color);
  if (img.color == ColorType::RGB8 && out_channels == 4) {  // the common cases, kept tight
    for (std::size_t i = 0; i < w; ++i, s += 3, out += 4) out[0] = s[0], out[1] = s[1], out[2] = s[2], out[3] = 255;
    return;
  }
  if (img.color == ColorType::RGBA8 && out_channels == 3) {
    for (std::size_t i = 0; i < w; ++i, s += 4, out += 3) out[0] = s[0], out[1] = s[1], out[2] = s[2];
    return;
  }
  // Source and output have the same layout here, so the row is copied whole.
  if ((img.color == ColorType::RGB8 && out_channels == 3) || (img.color == ColorType::RGBA8 && out_channels == 4)) {
    std::memcpy(out, s, w * out_channels);
    return;
  }
  std::uint8_t px[4];
  for (std::size_t i = 0; i < w; ++i, out += out_channels) {
    rgba_at(img, first + i, px);
    // With 3 output channels the copy stops before px[3], which drops the alpha without blending
    // it.
    std::memcpy(out, px, out_channels);
  }
}

// img converted to RGBA8 or RGB8; a short buffer converts to a zeroed image.
DecodedImage converted(const DecodedImage& img, ColorType color) {
  DecodedImage out;
  out.width = img.width;
  out.height = img.height;
  out.color = color;
  const unsigned ch = channels_of(color);
  const std::size_t bytes = pixel_count(img) * ch;
  // Checked once for the whole image, before convert_row reads through raw pointers.
  if (!holds_all_pixels(img)) {
    out.data.assign(bytes, 0);
    return out;
  }
  out.data = unfilled_pixels(bytes);
  for (std::uint32_t y = 0; y < img.height; ++y)
    convert_row(img, y, out.data.data() + std::size_t{y} * img.width * ch, ch);
  return out;
}

}  // namespace

// The vector passes each marker to PixelAllocator::construct, whose Unfilled overload
// default-initialises the byte and so writes nothing. The contents are indeterminate: the caller
// must write each byte before reading it.
PixelBuffer unfilled_pixels(std::size_t n) { return PixelBuffer(UnfilledIterator(0), UnfilledIterator(n)); }

void row_to_rgba8(const DecodedImage& img, std::uint32_t y, std::uint8_t* out) { convert_row(img, y, out, 4); }
void row_to_rgb8(const DecodedImage& img, std::uint32_t y, std::uint8_t* out) { convert_row(img, y, out, 3); }

DecodedImage to_rgba8(const DecodedImage& img) {
  // Already in the wanted layout: the result is a plain copy, and its buffer length is not
  // checked.
  if (img.color == ColorType::RGBA8) return img;
  return converted(img, ColorType::RGBA8);
}

DecodedImage to_rgb8(const DecodedImage& img) {
  if (img.color == ColorType::RGB8) return img;
  return converted(img, ColorType::RGB8);
}

DecodedImage to_l8(const DecodedImage& img) {
  if (img.color == ColorType::L8) return img;
  DecodedImage out;
  out.width = img.width;
  out.height = img.height;
  out.color = ColorType::L8;
  const std::size_t n = pixel_count(img);
  if (!holds_all_pixels(img)) {
    out.data.assign(n, 0);
    return out;
  }
  out.data = unfilled_pixels(n);
  std::uint8_t px[4];
  for (std::size_t i = 0; i < n; ++i) {
    // Grey sources keep their grey sample, only scaled to 8 bits where needed; alpha is ignored.
    if (img.color == ColorType::LA8 || img.color == ColorType::L16 || img.color == ColorType::LA16) {
      out.data[i] = sample8(img, i, 0);
      continue;
    }
    // Colour sources only from here on. The weights add up to 10000 and the 5000 rounds to
    // nearest: white stays 255, and pure red gives (2126 * 255 + 5000) / 10000 = 54.
    rgba_at(img, i, px);
    // Rec. 709 luma.
    out.data[i] = static_cast<std::uint8_t>((2126u * px[0] + 7152u * px[1] + 722u * px[2] + 5000u) / 10000u);
  }
  return out;
}

}  // namespace qv
