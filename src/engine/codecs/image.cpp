/*
 * Converts decoded images to the 8-bit layouts, bounds the memory a decode may take, and turns
 * pictures upright by their Exif orientation. The converters read every colour type through the
 * same per-pixel helpers and keep the picture's size; if the source buffer is too short, they
 * return a zero-filled image rather than an error. New images pass the budget check before their
 * buffer is allocated. The Exif readers answer 1 for anything missing or malformed, and
 * apply_orientation() takes 1 as nothing to do.
 */
#include "engine/codecs/image.h"

#include <cstring>

#include "engine/codecs/internal.h"

namespace qv {
namespace {

// Copying the bytes avoids a misaligned 16-bit read from the byte buffer and keeps the native
// order in which samples are stored.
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
    case ColorType::L8: case ColorType::L16:
      out[0] = out[1] = out[2] = sample8(img, i, 0);
      out[3] = 255;
      break;
    case ColorType::LA8: case ColorType::LA16:
      out[0] = out[1] = out[2] = sample8(img, i, 0);
      out[3] = sample8(img, i, 1);
      break;
    case ColorType::RGB8: case ColorType::RGB16:
      for (unsigned c = 0; c < 3; ++c) out[c] = sample8(img, i, c);
      out[3] = 255;
      break;
    // RGBA8 and RGBA16, the two types that already have all four channels.
    default:
      for (unsigned c = 0; c < 4; ++c) out[c] = sample8(img, i, c);
      break;
  }
}

// Widened before multiplying, as 70000x70000 would wrap in 32 bits.
std::size_t pixel_count(const DecodedImage& img) {
  return static_cast<std::size_t>(img.width) * img.height;
}

}  // namespace

DecodedImage to_rgba8(const DecodedImage& img) {
  if (img.color == ColorType::RGBA8) return img;
  DecodedImage out;
  out.width = img.width;
  out.height = img.height;
  out.color = ColorType::RGBA8;
  const std::size_t n = pixel_count(img);
  // resize() zero-fills, so the early return below yields transparent black at the full size.
  out.data.resize(n * 4);
  if (img.data.size() < n * codec::pixel_bytes(img.color)) return out;
  for (std::size_t i = 0; i < n; ++i) rgba_at(img, i, &out.data[i * 4]);
  return out;
}

DecodedImage to_rgb8(const DecodedImage& img) {
  if (img.color == ColorType::RGB8) return img;
  DecodedImage out;
  out.width = img.width;
  out.height = img.height;
  out.color = ColorType::RGB8;
  const std::size_t n = pixel_count(img);
  out.data.resize(n * 3);
  if (img.data.size() < n * codec::pixel_bytes(img.color)) return out;
  std::uint8_t px[4];
  for (std::size_t i = 0; i < n; ++i) {
    rgba_at(img, i, px);
    std::memcpy(&out.data[i * 3], px, 3);
  }
  return out;
}

DecodedImage to_l8(const DecodedImage& img) {
  if (img.color == ColorType::L8) return img;
  DecodedImage out;
  out.width = img.width;
  out.height = img.height;
  out.color = ColorType::L8;
  const std::size_t n = pixel_count(img);
  out.data.resize(n);
  if (img.data.size() < n * codec::pixel_bytes(img.color)) return out;
  std::uint8_t px[4];
  for (std::size_t i = 0; i < n; ++i) {
    // Grey sources skip the weighting. It would give the same value, since equal channels times
    // weights that sum to 10000 round back to themselves.
    if (img.color == ColorType::LA8 || img.color == ColorType::L16 || img.color == ColorType::LA16) {
      out.data[i] = sample8(img, i, 0);
      continue;
    }
    // Only colour images get here, and their alpha is ignored. Pure red gives (2126 * 255 + 5000)
    // / 10000 = 54, and white stays 255.
    rgba_at(img, i, px);
    // Rec. 709 luma.
    out.data[i] = static_cast<std::uint8_t>((2126u * px[0] + 7152u * px[1] + 722u * px[2] + 5000u) / 10000u);
  }
  return out;
}

namespace codec {

// The budget is divided by the pixel size instead of multiplying the pixel count further. At 512
// MiB and 4 bytes a pixel the limit is 134217728 pixels, so 16384x8192 just passes. A pixel size
// of 0 counts as 1.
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

Result<DecodedImage> make_image(std::uint32_t width, std::uint32_t height, ColorType color) {
  // Must come before resize(), so that a size claimed by a file is refused without being
  // allocated.
  if (auto st = check_budget(width, height, pixel_bytes(color)); !st) return make_error(st.error());
  DecodedImage img;
  img.width = width;
  img.height = height;
  img.color = color;
  img.data.resize(static_cast<std::size_t>(width) * height * pixel_bytes(color));
  return img;
}

// Looks for the orientation tag in the first directory only.
int exif_orientation_from_tiff(std::string_view tiff) {
  ByteReader r(tiff);
  if (r.size() < 8) return 1;
  bool big;
  if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
  else if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
  else return 1;
  // Reading 42 in the byte order just chosen also confirms that order.
  if (r.u16(2, big) != 42) return 1;
  const std::uint32_t ifd = r.u32(4, big);
  if (!r.has(ifd, 2)) return 1;
  const unsigned count = r.u16(ifd, big);
  for (unsigned i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with the directory at 8, entry 2 starts at 8 +
    // 2 + 24 = 34.
    const std::size_t e = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    // The count comes from the file and may promise more entries than there are bytes.
    if (!r.has(e, 12)) return 1;
    if (r.u16(e, big) != 0x0112) continue;
    const unsigned type = r.u16(e + 2, big);
    unsigned v = 0;
    // A SHORT fills the first two bytes of the 4-byte value field. Big-endian 00 06 00 00 is
    // therefore 6, where a 32-bit read would give 393216.
    if (type == 3) v = r.u16(e + 8, big);       // SHORT
    else if (type == 4) v = r.u32(e + 8, big);  // LONG, seen in the wild
    else return 1;
    return (v >= 1 && v <= 8) ? static_cast<int>(v) : 1;
  }
  return 1;
}

int exif_orientation(std::string_view payload) {
  // The length is given because the literal contains NULs, at which a plain conversion would stop.
  // The prefix is optional, so bare TIFF data works too.
  if (payload.size() >= 6 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) payload.remove_prefix(6);
  return exif_orientation_from_tiff(payload);
}

void apply_orientation(DecodedImage& img, int o) {
  if (o <= 1 || o > 8 || img.empty()) return;
  const std::size_t bpp = pixel_bytes(img.color);
  const std::size_t w = img.width, h = img.height;
  if (img.data.size() < w * h * bpp) return;
  const bool swap = orientation_swaps_sides(o);
  const std::size_t ow = swap ? h : w, oh = swap ? w : h;
  // A separate buffer is needed, as writing in place would overwrite pixels still to be read.
  std::vector<std::uint8_t> out(img.data.size());
  // For each destination pixel (x, y), the source pixel it comes from.
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::size_t sx = 0, sy = 0;
      // The test at the top leaves only 2 to 8, so no default is needed. For 6 on a 3x2 image the
      // result is 2x3, and its (0, 0) comes from source (0, 1): the bottom left corner moves to
      // the top left.
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;          // mirror horizontal
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;  // rotate 180
        case 4: sx = x; sy = h - 1 - y; break;          // mirror vertical
        case 5: sx = y; sy = x; break;                  // transpose
        case 6: sx = y; sy = h - 1 - x; break;          // rotate 90 clockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;  // transverse
        case 8: sx = w - 1 - y; sy = x; break;          // rotate 90 counter-clockwise
      }
      std::memcpy(&out[(y * ow + x) * bpp], &img.data[(sy * w + sx) * bpp], bpp);
    }
  }
  // Pixels and sides change together, so the image never describes rows of the wrong length.
  img.data.swap(out);
  img.width = static_cast<std::uint32_t>(ow);
  img.height = static_cast<std::uint32_t>(oh);
}

}  // namespace codec
}  // namespace qv
