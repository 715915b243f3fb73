// The codecs' shared pixel steps: the decode budget, new images, side limits and EXIF orientation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/codecs/internal.h"

namespace qv {
namespace codec {

// Testing each side first keeps width * height inside 64 bits, and dividing the budget avoids a
// second product that could wrap. With the 512 MiB named in the message and 4 bytes per pixel the
// limit is 134217728 pixels, so 11585x11585 passes and 11586x11586 is refused.
Status check_budget(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return make_error("Image has zero width or height");
  // Guard the multiplication itself before comparing with the budget.
  if (width > kDecodeBudgetBytes || height > kDecodeBudgetBytes ||
      width * height > kDecodeBudgetBytes / (bytes_per_pixel ? bytes_per_pixel : 1)) {
    return make_error("Image is too large to decode: " + std::to_string(width) + "x" + std::to_string(height) +
                          " pixels need more than 512 MiB of memory",
                      ErrorKind::TooLarge);
  }
  return {};
}

Result<DecodedImage> make_image(std::uint32_t width, std::uint32_t height, ColorType color, Fill fill) {
  if (auto st = check_budget(width, height, pixel_bytes(color)); !st) return st.failure();
  DecodedImage img;
  img.width = width;
  img.height = height;
  img.color = color;
  const std::size_t n = static_cast<std::size_t>(width) * height * pixel_bytes(color);
  // Without Zeroed the pixels hold no defined values, so the caller must write every one of them
  // before they are read.
  if (fill == Fill::Zeroed) img.data.assign(n, 0);
  else img.data = unfilled_pixels(n);
  return img;
}

std::pair<std::uint32_t, std::uint32_t> side_limited_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  if (w <= limit && h <= limit) return {w, h};
  // The longer side lands on the limit and the other follows in proportion: 4000x3000 with limit
  // 1000 gives f = 0.25 and 1000x750.
  const double f = static_cast<double>(limit) / static_cast<double>(std::max(w, h));
  auto side = [f](std::uint32_t s) {
    double v = std::round(static_cast<double>(s) * f);
    // A thin picture would lose its short side: 10000x3 with limit 100 scales 3 to 0.03, which
    // rounds to 0 and is lifted to 1.
    if (v < 1) v = 1;
    if (v > 4294967295.0) v = 4294967295.0;
    return static_cast<std::uint32_t>(v);
  };
  return {side(w), side(h)};
}

// Walks the first directory of the TIFF block for the orientation entry and answers 1, upright,
// for data that is short, malformed or without it.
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
    // The entries follow the 2-byte count and take 12 bytes each (tag, type, count, value), so
    // with the directory at 8 entry 2 starts at 34.
    const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (!r.has(e, 12)) return 1;
    if (r.u16(e, big) != 0x0112) continue;
    const unsigned type = r.u16(e + 2, big);
    unsigned v = 0;
    // A SHORT sits in the first two of the four value bytes in either byte order, so a 32-bit read
    // of a big-endian 6 would give 393216.
    if (type == 3) v = r.u16(e + 8, big);       // SHORT
    else if (type == 4) v = r.u32(e + 8, big);  // LONG, seen in the wild
    else return 1;
    return (v >= 1 && v <= 8) ? static_cast<int>(v) : 1;
  }
  return 1;
}

int exif_orientation(std::string_view payload) {
  // Offsets inside the block count from the TIFF header, so the prefix must go before parsing.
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
    // Orientation 6 on a 4x3 image starts the first output row at source pixel 8 and steps by -4
    // pixels, reading 8, 4, 0: the left column from bottom to top.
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
  // The old pixels leave in out and are freed on return; src points into them, so it must not be
  // used after this.
  img.data.swap(out);
  img.width = static_cast<std::uint32_t>(ow);
  img.height = static_cast<std::uint32_t>(oh);
}

}  // namespace codec
}  // namespace qv
