// BMP and ICO, read and written by us: device-independent bitmaps (1/2/4/8-bit palette, RLE4/RLE8,
// 16/24/32-bit with bit fields) and icon directories holding bitmaps or PNG images.
#include <bit>

#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"

namespace qv::codec {
namespace {

// Turns BMP and ICO bytes into RGB or RGBA pixels and writes images back in both formats.
// parse_dib checks the bitmap header and decode_dib does the pixel work for both: decode_bmp
// enters it after the 14-byte file header, decode_ico with the icon's own bytes. An icon entry
// that holds a PNG goes to the PNG codec instead. Pixels are stored blue first and usually bottom
// row first, so readers and writers swap channels and flip rows. The two codec tables at the end
// tie these functions to their formats.
constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

// One channel's bit field inside a 16- or 32-bit pixel. The shift is the count of zero bits below
// the mask and bits the count of ones in it: 0x03E0 gives shift 5 and bits 5. A zero mask means
// the pixel has no such channel.
struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Mask(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m >> shift);
  }
  // Scales the field to 0..255 with rounding: in a 5-bit field 31 gives 255 and 16 gives (4080 +
  // 15) / 31 = 132. An absent channel answers `missing`, which also keeps `max` from being zero in
  // the division.
  std::uint8_t get(std::uint32_t px, std::uint8_t missing) const {
    if (!mask) return missing;
    std::uint32_t v = (px & mask) >> shift;
    int b = bits;
    if (b > 8) {  // keep the top 8 bits
      v >>= b - 8;
      b = 8;
    }
    const std::uint32_t max = (1u << b) - 1;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v * 255u + max / 2) / max));
  }
};

// The header fields the decoders need. After parse_dib succeeds both sides are positive, and a
// negative stored height survives only as top_down.
struct Dib {
  std::uint32_t header_size = 0;
  std::int64_t width = 0, height = 0;  // height as stored (ICO: twice the image)
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = BI_RGB;
  std::uint32_t colors_used = 0;
  Mask r, g, b, a;
  bool core = false;  // 12-byte OS/2 header: 3-byte palette entries
};

// Reads and checks the header at the start of `r`, without touching palette or pixels. What it
// accepts is what decode_dib relies on: a known compression, a bit depth that fits it, and a mask
// for each colour of a 16- or 32-bit pixel.
Result<Dib> parse_dib(ByteReader& r) {
  Dib d;
  d.header_size = r.le32(0);
  if (d.header_size == 12) {
    d.core = true;
    d.width = r.le16(4);
    d.height = r.le16(6);
    d.bpp = r.le16(10);
  } else if (d.header_size >= 16 && d.header_size <= 1024) {
    d.width = static_cast<std::int32_t>(r.le32(4));
    d.height = static_cast<std::int32_t>(r.le32(8));
    d.bpp = r.le16(14);
    // A short header ends before these fields, so each is read only when the header reaches past
    // it; otherwise the defaults stand: no compression and a full palette.
    if (d.header_size >= 20) d.compression = r.le32(16);
    if (d.header_size >= 36) d.colors_used = r.le32(32);
  } else {
    return make_error("Unsupported BMP header");
  }
  if (r.bad()) return make_error("BMP data is truncated");
  if (d.height < 0) {
    d.top_down = true;
    d.height = -d.height;
  }
  if (d.width <= 0 || d.height <= 0) return make_error("The BMP has zero width or height");
  if (d.compression == BI_BITFIELDS || d.compression == BI_ALPHABITFIELDS) {
    if (d.bpp != 16 && d.bpp != 32) return make_error("Unsupported BMP bit fields");
    // Masks follow a 40-byte header, or sit inside a longer one.
    const std::size_t at = 40;
    d.r = Mask(r.le32(at));
    d.g = Mask(r.le32(at + 4));
    d.b = Mask(r.le32(at + 8));
    // The fourth mask lies at bytes 52 to 55 and so belongs to the header only from 56 bytes on.
    // With a shorter one those bytes may already be palette or pixels.
    if (d.compression == BI_ALPHABITFIELDS || d.header_size >= 56) d.a = Mask(r.le32(at + 12));
    if (r.bad()) return make_error("BMP data is truncated");
  } else if (d.compression == BI_RGB && d.bpp == 16) {
    // Without explicit masks a 16-bit pixel is 5-5-5 with the top bit unused.
    d.r = Mask(0x7C00);
    d.g = Mask(0x03E0);
    d.b = Mask(0x001F);
  } else if (d.compression == BI_RGB && d.bpp == 32) {
    d.r = Mask(0x00FF0000);
    d.g = Mask(0x0000FF00);
    d.b = Mask(0x000000FF);
  } else if (d.compression == BI_RLE8 && d.bpp != 8) {
    return make_error("Invalid BMP RLE8 bit depth");
  } else if (d.compression == BI_RLE4 && d.bpp != 4) {
    return make_error("Invalid BMP RLE4 bit depth");
  } else if (d.compression != BI_RGB && d.compression != BI_RLE8 && d.compression != BI_RLE4) {
    return make_error("Unsupported BMP compression");
  }
  // decode_dib shifts by the bit depth and takes any depth that is not 8 or less, 16 or 24 as 32,
  // so other values must stop here.
  switch (d.bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    default: return make_error("Unsupported BMP bit depth");
  }
  return d;
}

// Bytes taken by the header, its masks and its palette: where the pixels begin when no offset says.
std::size_t palette_entries(const Dib& d) {
  if (d.bpp > 8) return 0;
  const std::size_t max = std::size_t{1} << d.bpp;
  // A count of zero or one beyond the depth's range means a full palette: at 4 bits a count of 10
  // gives 10 entries, while 0 or 20 gives 16.
  return (d.colors_used && d.colors_used < max) ? d.colors_used : max;
}
std::size_t masks_bytes(const Dib& d) {
  // Only a 40-byte header has its masks behind it, three or four of 4 bytes each. A longer header
  // counts them in its own size, and adding them again would misplace the palette.
  if (d.header_size == 40 && d.compression == BI_BITFIELDS) return 12;
  if (d.header_size == 40 && d.compression == BI_ALPHABITFIELDS) return 16;
  return 0;
}

// RLE-compressed indices into `idx` (rows bottom-up as stored); out-of-picture runs are clipped.
bool decode_rle(ByteReader& r, std::size_t off, const Dib& d, std::vector<std::uint8_t>& idx) {
  const std::size_t w = static_cast<std::size_t>(d.width), h = static_cast<std::size_t>(d.height);
  std::size_t x = 0, y = 0;
  const bool four = d.compression == BI_RLE4;
  // x moves on even when the pixel is dropped, so a run that is too long is cut at the row's end
  // and does not spill into the next row.
  auto put = [&](std::uint8_t v) {
    if (x < w && y < h) idx[y * w + x] = v;
    ++x;
  };
  while (r.has(off, 2)) {
    const std::uint8_t n = r.u8(off), v = r.u8(off + 1);
    off += 2;
    if (n > 0) {
      // In RLE4 the two nibbles take turns, high one first: n = 5 with v = 0x1A gives 1, 10, 1,
      // 10, 1.
      for (unsigned i = 0; i < n; ++i) put(four ? ((i & 1) ? (v & 15) : (v >> 4)) : v);
      continue;
    }
    if (v == 0) {  // end of line
      x = 0;
      ++y;
    } else if (v == 1) {  // end of bitmap
      return true;
    } else if (v == 2) {  // delta
      // A delta moves on from the current position; the pixels it skips keep the index `idx` was
      // filled with.
      if (!r.has(off, 2)) return true;
      x += r.u8(off);
      y += r.u8(off + 1);
      off += 2;
    } else {  // literal run
      // For RLE4 with v = 5 the indices take 3 bytes and `off` moves on by 4. A run cut short by
      // the end of the data is dropped whole, and the picture decoded so far is kept.
      const std::size_t bytes = four ? (v + 1u) / 2 : v;
      if (!r.has(off, bytes)) return true;
      for (unsigned i = 0; i < v; ++i) {
        const std::uint8_t b = r.u8(off + (four ? i / 2 : i));
        put(four ? ((i & 1) ? (b & 15) : (b >> 4)) : b);
      }
      off += (bytes + 1) & ~std::size_t{1};  // runs are padded to 16 bits
    }
    if (y >= h) return true;
  }
  return true;  // a missing end marker leaves the rest blank
}

}  // namespace

// `bits_offset` counts from the start of `dib`; 0 means the pixels follow the header, masks and
// palette directly. With `ico_mask` the stored height covers the picture and its AND mask, so 64
// stands for 32 rows, and the result is always RGBA.
Result<DecodedImage> decode_dib(std::string_view dib, std::size_t bits_offset, bool ico_mask) {
  ByteReader r(dib);
  auto parsed = parse_dib(r);
  if (!parsed) return parsed.failure();
  const Dib& d = *parsed;
  const std::uint64_t w = static_cast<std::uint64_t>(d.width);
  std::uint64_t h = static_cast<std::uint64_t>(d.height);
  if (ico_mask) h /= 2;
  if (w == 0 || h == 0) return make_error("The BMP has zero width or height");
  const bool alpha = ico_mask || d.a.mask != 0;
  // Must stay ahead of the buffers below, whose sizes come from the header's width and height.
  if (auto st = check_budget(w, h, 4); !st) return st.failure();

  // Palette.
  const std::size_t pal_off = d.header_size + masks_bytes(d);
  const std::size_t entry = d.core ? 3 : 4;
  const std::size_t pal_n = palette_entries(d);
  // Room for all 256 indices whatever the stored count, so an index past the palette gives black
  // instead of a read outside the vector. Entries are stored blue, green, red and turned round
  // here.
  std::vector<std::uint8_t> pal(256 * 3, 0);
  for (std::size_t i = 0; i < pal_n; ++i) {
    if (!r.has(pal_off + i * entry, 3)) return make_error("BMP data is truncated");
    pal[i * 3] = r.u8(pal_off + i * entry + 2);
    pal[i * 3 + 1] = r.u8(pal_off + i * entry + 1);
    pal[i * 3 + 2] = r.u8(pal_off + i * entry);
  }
  if (bits_offset == 0) bits_offset = pal_off + pal_n * entry;

  auto made = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                         alpha ? ColorType::RGBA8 : ColorType::RGB8);
  if (!made) return made;
  DecodedImage& img = *made;
  const unsigned out_n = alpha ? 4 : 3;
  // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, which gives 12 bytes.
  const std::size_t stride = ((w * d.bpp + 31) / 32) * 4;
  auto dst_row = [&](std::uint64_t stored_row) {
    const std::uint64_t y = d.top_down ? stored_row : h - 1 - stored_row;
    return &img.data[y * w * out_n];
  };
  auto set = [&](std::uint8_t* px, std::uint8_t cr, std::uint8_t cg, std::uint8_t cb, std::uint8_t ca) {
    px[0] = cr;
    px[1] = cg;
    px[2] = cb;
    if (alpha) px[3] = ca;
  };

  if (d.compression == BI_RLE8 || d.compression == BI_RLE4) {
    std::vector<std::uint8_t> idx(w * h, 0);
    decode_rle(r, bits_offset, d, idx);
    for (std::uint64_t row = 0; row < h; ++row) {
      // RLE rows are stored bottom-up (top-down RLE does not exist).
      std::uint8_t* out = &img.data[(h - 1 - row) * w * out_n];
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint8_t i = idx[row * w + x];
        set(out + x * out_n, pal[i * 3], pal[i * 3 + 1], pal[i * 3 + 2], 255);
      }
    }
  } else {
    // One check covers all rows, so the loops below read without their own. Unlike RLE data, plain
    // pixels that are cut short fail the whole decode.
    if (!r.has(bits_offset, stride * h)) return make_error("BMP data is truncated");
    bool any_alpha = false;
    for (std::uint64_t row = 0; row < h; ++row) {
      const std::size_t src = bits_offset + row * stride;
      std::uint8_t* out = dst_row(row);
      for (std::uint64_t x = 0; x < w; ++x) {
        std::uint8_t* px = out + x * out_n;
        if (d.bpp <= 8) {
          const std::size_t bit = x * d.bpp;
          const std::uint8_t byte = r.u8(src + bit / 8);
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 starts at bit 4, so the
          // shift is 0 and the low nibble is taken.
          const unsigned i = (byte >> (8 - d.bpp - bit % 8)) & ((1u << d.bpp) - 1);
          set(px, pal[i * 3], pal[i * 3 + 1], pal[i * 3 + 2], 255);
        } else if (d.bpp == 24) {
          set(px, r.u8(src + x * 3 + 2), r.u8(src + x * 3 + 1), r.u8(src + x * 3), 255);
        } else {
          const std::uint32_t v = d.bpp == 16 ? r.le16(src + x * 2) : r.le32(src + x * 4);
          const std::uint8_t a = d.a.get(v, 255);
          if (d.a.mask && a) any_alpha = true;
          set(px, d.r.get(v, 0), d.g.get(v, 0), d.b.get(v, 0), ico_mask && d.bpp == 32 && !d.a.mask ? (v >> 24) : a);
          // Icons without an alpha mask use the top byte of a 32-bit pixel as alpha. One nonzero
          // value is enough to make the AND mask below unnecessary.
          if (ico_mask && d.bpp == 32 && (v >> 24)) any_alpha = true;
        }
      }
    }
    // A bit-field alpha that is zero everywhere is unused, not "all transparent".
    if (alpha && !any_alpha && !ico_mask) {
      for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
    }
    if (ico_mask) {
      // 32-bit icons carry their own alpha; the others (and 32-bit ones with none) use the AND mask.
      if (d.bpp != 32 || !any_alpha) {
        // The AND mask follows the colour rows, one bit per pixel in rows padded to 4 bytes and in
        // the same row order. A set bit makes the pixel transparent; if the mask does not fit in
        // the data, the icon becomes fully opaque.
        const std::size_t mask_off = bits_offset + stride * h;
        const std::size_t mstride = ((w + 31) / 32) * 4;
        const bool have_mask = r.has(mask_off, mstride * h);
        for (std::uint64_t row = 0; row < h; ++row) {
          std::uint8_t* out = dst_row(row);
          for (std::uint64_t x = 0; x < w; ++x) {
            const bool clear = have_mask && ((r.u8(mask_off + row * mstride + x / 8) >> (7 - x % 8)) & 1);
            out[x * 4 + 3] = clear ? 0 : 255;
          }
        }
      }
    }
  }
  return made;
}

Result<DecodedImage> decode_bmp(std::string_view bytes) {
  ByteReader r(bytes);
  if (r.size() < 18 || bytes.substr(0, 2) != "BM") return make_error("Invalid BMP signature");
  const std::uint32_t offset = r.le32(10);
  std::string_view dib = bytes.substr(14);
  // The file counts the offset from its own start, the decoder from the bitmap header: 54 becomes
  // 40. An offset inside the file header becomes 0, so decode_dib works the place out itself.
  const std::size_t bits = offset >= 14 ? offset - 14 : 0;
  return decode_dib(dib, bits, false);
}

Result<ImageHeader> header_bmp(std::string_view bytes) {
  if (bytes.size() < 18 || bytes.substr(0, 2) != "BM") return make_error("Invalid BMP signature");
  ByteReader r(bytes.substr(14));
  auto d = parse_dib(r);
  if (!d) return d.failure();
  if (d->width > 0xFFFFFFFFll || d->height > 0xFFFFFFFFll) return make_error("Unsupported BMP size");
  ImageHeader h;
  h.format = ImageFormat::BMP;
  h.width = static_cast<std::uint32_t>(d->width);
  h.height = static_cast<std::uint32_t>(d->height);
  return h;
}

// ---- ICO ----
namespace {

// `data` is a view into the caller's bytes, not a copy, so an entry must not outlive them.
struct IcoEntry {
  std::uint32_t width = 0, height = 0, bpp = 0;
  std::string_view data;
};

// Picks the entry with the largest area, then the highest bpp; on a full tie the earlier one
// stays. A directory that is cut short still offers the entries before the cut.
Result<IcoEntry> best_entry(std::string_view bytes) {
  ByteReader r(bytes);
  const unsigned type = r.le16(2), count = r.le16(4);
  if (r.bad() || r.le16(0) != 0 || (type != 1 && type != 2) || count == 0) return make_error("Invalid ICO header");
  IcoEntry best;
  bool found = false;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t e = 6 + std::size_t{i} * 16;
    if (!r.has(e, 16)) break;
    IcoEntry c;
    // The side is one byte, so 0 stands for 256.
    c.width = r.u8(e) ? r.u8(e) : 256;
    c.height = r.u8(e + 1) ? r.u8(e + 1) : 256;
    c.bpp = r.le16(e + 6);
    const std::uint32_t size = r.le32(e + 8), off = r.le32(e + 12);
    // An entry that points outside the file or is too small for a header is passed over, so that
    // one bad entry does not spoil the others.
    if (!r.has(off, size) || size < 16) continue;
    c.data = bytes.substr(off, size);
    const std::uint64_t area = std::uint64_t{c.width} * c.height, best_area = std::uint64_t{best.width} * best.height;
    if (!found || area > best_area || (area == best_area && c.bpp > best.bpp)) {
      best = c;
      found = true;
    }
  }
  if (!found) return make_error("The ICO holds no readable image");
  return best;
}

bool is_png(std::string_view d) { return d.size() >= 8 && d.substr(0, 8) == "\x89PNG\r\n\x1A\n"; }

}  // namespace

// Takes the size from the chosen image itself, not from the directory, whose one-byte sides cannot
// hold more than 256. A bitmap's height is halved because it includes the AND mask.
Result<ImageHeader> header_ico(std::string_view bytes) {
  auto e = best_entry(bytes);
  if (!e) return e.failure();
  ImageHeader h;
  if (is_png(e->data)) {
    auto p = header_png(e->data);
    if (!p) return p;
    h = *p;
  } else {
    ByteReader r(e->data);
    auto d = parse_dib(r);
    if (!d) return d.failure();
    h.width = static_cast<std::uint32_t>(d->width);
    h.height = static_cast<std::uint32_t>(d->height / 2);
    if (h.height == 0) return make_error("The ICO has zero width or height");
  }
  h.format = ImageFormat::ICO;
  h.frames = 1;
  return h;
}

Result<DecodedImage> decode_ico(std::string_view bytes) {
  auto e = best_entry(bytes);
  if (!e) return e.failure();
  if (is_png(e->data)) return decode_png(e->data);
  return decode_dib(e->data, 0, true);
}

// ---- writers ----
namespace {

// Writes the low byte first whatever the machine's own byte order; put32 builds on it.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 255));
  s.push_back(static_cast<char>((v >> 8) & 255));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

}  // namespace

// Grey images become 8-bit with a grey palette, those with alpha 32-bit with masks, the rest
// 24-bit. 16-bit grey is reduced to 8 bits by to_l8.
Result<std::string> encode_bmp(const DecodedImage& src) {
  DecodedImage img;
  if (src.color == ColorType::L8 || src.color == ColorType::L16) img = to_l8(src);
  else if (has_alpha(src.color)) img = to_rgba8(src);
  else img = to_rgb8(src);
  if (img.width > 0x7FFFFFFF || img.height > 0x7FFFFFFF) return make_error("The image is too large for BMP");
  const unsigned bpp = img.color == ColorType::L8 ? 8 : img.color == ColorType::RGB8 ? 24 : 32;
  const std::uint64_t stride = ((std::uint64_t{img.width} * bpp + 31) / 32) * 4;
  const std::uint32_t header = bpp == 32 ? 108 : 40;
  const std::uint32_t palette = bpp == 8 ? 256 * 4 : 0;
  const std::uint64_t offset = 14 + header + palette;
  const std::uint64_t total = offset + stride * img.height;
  // The file size field has 32 bits, so this must be checked before the casts below.
  if (total > 0xFFFFFFFFull) return make_error("The image is too large for BMP");
  std::string out;
  out.reserve(total);
  out += "BM";
  put32(out, static_cast<std::uint32_t>(total));
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(offset));
  put32(out, header);
  put32(out, img.width);
  put32(out, img.height);  // bottom-up
  put16(out, 1);
  put16(out, bpp);
  put32(out, bpp == 32 ? BI_BITFIELDS : BI_RGB);
  put32(out, static_cast<std::uint32_t>(stride * img.height));
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, bpp == 8 ? 256 : 0);
  put32(out, 0);
  if (bpp == 32) {
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    put32(out, 0xFF000000);
    put32(out, 0x73524742);     // "sRGB"
    // Fills the header to its declared 108 bytes: 40 for the basic fields, 16 for the masks, 4 for
    // the colour space and these 48.
    out.append(36 + 12, '\0');  // endpoints, gamma
  }
  // Entry i is the grey i, so the pixel bytes can be written as indices unchanged. Without a
  // palette the loop does not run.
  for (unsigned i = 0; i < palette / 4; ++i) {
    out.push_back(static_cast<char>(i));
    out.push_back(static_cast<char>(i));
    out.push_back(static_cast<char>(i));
    out.push_back('\0');
  }
  const unsigned n = channels_of(img.color);
  // The buffer is reused for every row; only pixel bytes are overwritten, so the padding stays
  // zero.
  std::string row(stride, '\0');
  for (std::uint32_t k = 0; k < img.height; ++k) {
    const std::uint8_t* s = &img.data[std::size_t{img.height - 1 - k} * img.width * n];
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = s + std::size_t{x} * n;
      if (bpp == 8) {
        row[x] = static_cast<char>(p[0]);
      } else {
        char* q = &row[std::size_t{x} * (bpp / 8)];
        q[0] = static_cast<char>(p[2]);
        q[1] = static_cast<char>(p[1]);
        q[2] = static_cast<char>(p[0]);
        if (bpp == 32) q[3] = static_cast<char>(p[3]);
      }
    }
    out += row;
  }
  return out;
}

Result<std::string> encode_ico(const DecodedImage& src) {
  // One entry holding a PNG; sides of 256 and more are written as 0, as the format does.
  auto png = encode_png(to_rgba8(src));
  if (!png) return png;
  // The 22 bytes are the 6-byte directory header and its single 16-byte entry, which is also the
  // image offset written below.
  if (png->size() > 0xFFFFFFFFull - 22) return make_error("The image is too large for ICO");
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  out.push_back(static_cast<char>(src.width >= 256 ? 0 : src.width));
  out.push_back(static_cast<char>(src.height >= 256 ? 0 : src.height));
  out.push_back('\0');  // colour count
  out.push_back('\0');
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, static_cast<std::uint32_t>(png->size()));
  put32(out, 22);
  out += *png;
  return out;
}

// A const object is local to its file by default; `extern` lets other files refer to this table.
// Quality and options have no effect on BMP output.
extern constinit const ImageCodec kBmpCodec{
    .format = ImageFormat::BMP,
    .name = "bmp",
    .matches = [](std::string_view b) { return b.starts_with("BM"); },
    .read_header = header_bmp,
    .decode = [](std::string_view b, StreamEnd) { return decode_bmp(b); },
    .encode = [](const DecodedImage& image, int, const EncodeOptions&) { return encode_bmp(image); },
    .decode_cost = {12, 0},
    .encode_work = {.cost = {3, 0}, .working_factor = 2.0},
};

extern constinit const ImageCodec kIcoCodec{
    .format = ImageFormat::ICO,
    .name = "ico",
    .matches =
        [](std::string_view b) {
          // The length is given because the literal starts with a zero byte and would otherwise
          // count as empty. The last two bytes are the image count, which must not be zero.
          return b.size() >= 6 && b.starts_with(std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0);
        },
    .read_header = header_ico,
    .decode = [](std::string_view b, StreamEnd) { return decode_ico(b); },
    .encode = [](const DecodedImage& image, int, const EncodeOptions&) { return encode_ico(image); },
    .encode_work = {.cost = {30, 0}, .working_factor = 1.5},
};

}  // namespace qv::codec
