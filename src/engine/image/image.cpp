#include "engine/image/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/codecs/internal.h"

namespace qv {
namespace {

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
    default:
      for (unsigned c = 0; c < 4; ++c) out[c] = sample8(img, i, c);
      break;
  }
}

std::size_t pixel_count(const DecodedImage& img) { return static_cast<std::size_t>(img.width) * img.height; }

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
  if ((img.color == ColorType::RGB8 && out_channels == 3) || (img.color == ColorType::RGBA8 && out_channels == 4)) {
    std::memcpy(out, s, w * out_channels);
    return;
  }
  std::uint8_t px[4];
  for (std::size_t i = 0; i < w; ++i, out += out_channels) {
    rgba_at(img, first + i, px);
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

PixelBuffer unfilled_pixels(std::size_t n) { return PixelBuffer(UnfilledIterator(0), UnfilledIterator(n)); }

void row_to_rgba8(const DecodedImage& img, std::uint32_t y, std::uint8_t* out) { convert_row(img, y, out, 4); }
void row_to_rgb8(const DecodedImage& img, std::uint32_t y, std::uint8_t* out) { convert_row(img, y, out, 3); }

DecodedImage to_rgba8(const DecodedImage& img) {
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
    if (img.color == ColorType::LA8 || img.color == ColorType::L16 || img.color == ColorType::LA16) {
      out.data[i] = sample8(img, i, 0);
      continue;
    }
    rgba_at(img, i, px);
    // Rec. 709 luma.
    out.data[i] = static_cast<std::uint8_t>((2126u * px[0] + 7152u * px[1] + 722u * px[2] + 5000u) / 10000u);
  }
  return out;
}

namespace codec {

Status check_budget(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return make_error("Image has zero width or height");
  // Guard the multiplication itself before comparing with the budget.
  if (width > kDecodeBudgetBytes || height > kDecodeBudgetBytes ||
      width * height > kDecodeBudgetBytes / (bytes_per_pixel ? bytes_per_pixel : 1)) {
    return make_error("Image is too large to decode: " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels need more than 512 MiB of memory");
  }
  return {};
}

Result<DecodedImage> make_image(std::uint32_t width, std::uint32_t height, ColorType color, Fill fill) {
  if (auto st = check_budget(width, height, pixel_bytes(color)); !st) return make_error(st.error());
  DecodedImage img;
  img.width = width;
  img.height = height;
  img.color = color;
  const std::size_t n = static_cast<std::size_t>(width) * height * pixel_bytes(color);
  if (fill == Fill::Zeroed) img.data.assign(n, 0);
  else img.data = unfilled_pixels(n);
  return img;
}

std::pair<std::uint32_t, std::uint32_t> side_limited_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  if (w <= limit && h <= limit) return {w, h};
  const double f = static_cast<double>(limit) / static_cast<double>(std::max(w, h));
  auto side = [f](std::uint32_t s) {
    double v = std::round(static_cast<double>(s) * f);
    if (v < 1) v = 1;
    if (v > 4294967295.0) v = 4294967295.0;
    return static_cast<std::uint32_t>(v);
  };
  return {side(w), side(h)};
}

int exif_orientation_from_tiff(std::string_view tiff) {
  ByteReader r(tiff);
  if (r.size() < 8) return 1;
  bool big;
  if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
  else if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
  else return 1;
  if (r.u16(2, big) != 42) return 1;
  const std::uint32_t ifd = r.u32(4, big);
  if (!r.has(ifd, 2)) return 1;
  const unsigned count = r.u16(ifd, big);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (!r.has(e, 12)) return 1;
    if (r.u16(e, big) != 0x0112) continue;
    const unsigned type = r.u16(e + 2, big);
    unsigned v = 0;
    if (type == 3) v = r.u16(e + 8, big);       // SHORT
    else if (type == 4) v = r.u32(e + 8, big);  // LONG, seen in the wild
    else return 1;
    return (v >= 1 && v <= 8) ? static_cast<int>(v) : 1;
  }
  return 1;
}

int exif_orientation(std::string_view payload) {
  if (payload.size() >= 6 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) payload.remove_prefix(6);
  return exif_orientation_from_tiff(payload);
}

namespace {
template <std::size_t N>
void copy_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t ow, std::size_t oh, std::size_t w, std::size_t h,
               int o) {
  // Destination pixel (x, y) reads source (sx0 + x * ix, sy0 + x * iy): a fixed step along each row.
  for (std::size_t y = 0; y < oh; ++y) {
    long long sx0 = 0, sy0 = 0, ix = 0, iy = 0;
    const long long yy = static_cast<long long>(y), W = static_cast<long long>(w), H = static_cast<long long>(h);
    switch (o) {
      case 2: sx0 = W - 1, sy0 = yy, ix = -1; break;          // mirror horizontal
      case 3: sx0 = W - 1, sy0 = H - 1 - yy, ix = -1; break;  // rotate 180
      case 4: sx0 = 0, sy0 = H - 1 - yy, ix = 1; break;       // mirror vertical
      case 5: sx0 = yy, sy0 = 0, iy = 1; break;               // transpose
      case 6: sx0 = yy, sy0 = H - 1, iy = -1; break;          // rotate 90 clockwise
      case 7: sx0 = W - 1 - yy, sy0 = H - 1, iy = -1; break;  // transverse
      default: sx0 = W - 1 - yy, sy0 = 0, iy = 1; break;      // 8: rotate 90 counter-clockwise
    }
    const long long step = (iy * W + ix) * static_cast<long long>(N);
    const std::uint8_t* s = src + (sy0 * W + sx0) * static_cast<long long>(N);
    std::uint8_t* d = dst + y * ow * N;
    for (std::size_t x = 0; x < ow; ++x, s += step, d += N) std::memcpy(d, s, N);
  }
}
}  // namespace

void apply_orientation(DecodedImage& img, int o) {
  if (o <= 1 || o > 8 || img.empty()) return;
  const std::size_t bpp = pixel_bytes(img.color);
  const std::size_t w = img.width, h = img.height;
  if (img.data.size() < w * h * bpp) return;
  const bool swap = orientation_swaps_sides(o);
  const std::size_t ow = swap ? h : w, oh = swap ? w : h;
  PixelBuffer out = unfilled_pixels(w * h * bpp);  // copy_rows writes every pixel
  const std::uint8_t* src = img.data.data();
  switch (bpp) {
    case 1: copy_rows<1>(src, out.data(), ow, oh, w, h, o); break;
    case 2: copy_rows<2>(src, out.data(), ow, oh, w, h, o); break;
    case 3: copy_rows<3>(src, out.data(), ow, oh, w, h, o); break;
    case 4: copy_rows<4>(src, out.data(), ow, oh, w, h, o); break;
    case 6: copy_rows<6>(src, out.data(), ow, oh, w, h, o); break;
    default: copy_rows<8>(src, out.data(), ow, oh, w, h, o); break;
  }
  img.data.swap(out);
  img.width = static_cast<std::uint32_t>(ow);
  img.height = static_cast<std::uint32_t>(oh);
}

}  // namespace codec
}  // namespace qv
