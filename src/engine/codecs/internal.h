#pragma once
// Shared pieces of the per-format decoders and encoders (not part of the public interface).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/codecs/codecs.h"

namespace qv::codec {

// Bounds-checked little/big-endian reads over a byte span; out-of-range reads give 0 and set `bad`.
class ByteReader {
 public:
  explicit ByteReader(std::string_view b) : b_(b) {}
  std::size_t size() const { return b_.size(); }
  bool has(std::size_t off, std::size_t n) const { return off <= b_.size() && n <= b_.size() - off; }
  std::uint8_t u8(std::size_t off) { return has(off, 1) ? static_cast<std::uint8_t>(b_[off]) : fail(); }
  std::uint16_t le16(std::size_t off) {
    return has(off, 2) ? static_cast<std::uint16_t>(at(off) | at(off + 1) << 8) : fail();
  }
  std::uint32_t le32(std::size_t off) {
    return has(off, 4) ? static_cast<std::uint32_t>(at(off) | at(off + 1) << 8 | at(off + 2) << 16 |
                                                    static_cast<std::uint32_t>(at(off + 3)) << 24)
                       : fail();
  }
  std::uint16_t be16(std::size_t off) {
    return has(off, 2) ? static_cast<std::uint16_t>(at(off) << 8 | at(off + 1)) : fail();
  }
  std::uint32_t be32(std::size_t off) {
    return has(off, 4) ? static_cast<std::uint32_t>(static_cast<std::uint32_t>(at(off)) << 24 | at(off + 1) << 16 |
                                                    at(off + 2) << 8 | at(off + 3))
                       : fail();
  }
  std::uint16_t u16(std::size_t off, bool big) { return big ? be16(off) : le16(off); }
  std::uint32_t u32(std::size_t off, bool big) { return big ? be32(off) : le32(off); }
  bool bad() const { return bad_; }
  std::string_view sub(std::size_t off, std::size_t n) const {
    return has(off, n) ? b_.substr(off, n) : std::string_view{};
  }

 private:
  unsigned at(std::size_t off) const { return static_cast<std::uint8_t>(b_[off]); }
  std::uint8_t fail() {
    bad_ = true;
    return 0;
  }
  std::string_view b_;
  bool bad_ = false;
};

// An error when a w x h buffer of `bytes_per_pixel` would exceed the decode budget (or a side is 0).
Status check_budget(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);
// An image of the given size with its buffer allocated, within the budget: zeroed,
// or left for a decoder that writes every byte.
enum class Fill { Zeroed, ByDecoder };
Result<DecodedImage> make_image(std::uint32_t width, std::uint32_t height, ColorType color, Fill fill = Fill::Zeroed);

// EXIF orientation (1..8) from a TIFF-structured EXIF block (starting at "II"/"MM"); 1 when absent or invalid.
int exif_orientation_from_tiff(std::string_view tiff);
// The same from an APP1-style payload that may begin with "Exif\0\0".
int exif_orientation(std::string_view payload);
// Rotates/flips the image so that it is upright for the given orientation.
void apply_orientation(DecodedImage& img, int orientation);
inline bool orientation_swaps_sides(int o) { return o >= 5 && o <= 8; }

// Pixels described by an embedded ICC profile (`icc`, RGB or grey) turned into sRGB in place.
// Nothing changes without a profile, with one that shows pixels as sRGB does, with one of other
// colours than the pixels', or when the profile is unusable.
void convert_to_srgb(DecodedImage& img, std::string_view icc);

// A colour description without a profile (PNG gAMA/cHRM, a HEIF nclx box): primaries, white
// point and a tone curve, each sRGB's when not given.
struct Chromaticities {
  double red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y;
};
enum class Transfer { Srgb, Gamma, Bt709, Pq, Hlg };
struct ColourDescription {
  std::optional<Chromaticities> primaries;
  Transfer transfer = Transfer::Srgb;
  double gamma = 2.2;  // the decoding exponent of Transfer::Gamma
};
// The same conversion from such a description (grey pixels take its tone curve only).
void convert_to_srgb(DecodedImage& img, const ColourDescription& description);

// CMYK samples turned into sRGB through a CMYK profile, a row at a time.
class CmykToSrgb {
 public:
  // None unless `icc` is a usable CMYK profile. `inverted`: Adobe's samples (0 is full ink).
  static std::unique_ptr<CmykToSrgb> make(std::string_view icc, bool inverted);
  ~CmykToSrgb();
  CmykToSrgb(const CmykToSrgb&) = delete;
  CmykToSrgb& operator=(const CmykToSrgb&) = delete;
  void row(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const;

 private:
  struct State;
  explicit CmykToSrgb(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// PNG output takes the palette path below quality 100 and up to 64,000,000 pixels.
inline bool palette_path_applies(std::uint32_t w, std::uint32_t h, int quality) {
  return quality < 100 && std::uint64_t{w} * h <= kPaletteMaxPixels;
}

// Per-format decoders: the first frame, in the source's colour type where we can keep it.
Result<DecodedImage> decode_jpeg(std::string_view bytes, StreamEnd end = StreamEnd::Tolerated,
                                 std::uint32_t fit_side = 0);
Result<DecodedImage> decode_png(std::string_view bytes, StreamEnd end = StreamEnd::Tolerated);
Result<DecodedImage> decode_gif(std::string_view bytes);
Result<DecodedImage> decode_webp(std::string_view bytes);
Result<DecodedImage> decode_tiff(std::string_view bytes);
Result<DecodedImage> decode_bmp(std::string_view bytes);
Result<DecodedImage> decode_ico(std::string_view bytes);
Result<DecodedImage> decode_heif(std::string_view bytes);

Result<ImageHeader> header_jpeg(std::string_view bytes);
Result<ImageHeader> header_png(std::string_view bytes);
Result<ImageHeader> header_gif(std::string_view bytes);
Result<ImageHeader> header_webp(std::string_view bytes);
Result<ImageHeader> header_tiff(std::string_view bytes);
// The same from an open regular file of `size` bytes, read a piece at a time (pages are found by seeking).
Result<ImageHeader> header_tiff_fd(int fd, std::uint64_t size);
// The same for JPEG (its segments by their lengths), GIF (its blocks) and WebP (its chunks).
Result<ImageHeader> header_jpeg_fd(int fd, std::uint64_t size);
Result<ImageHeader> header_gif_fd(int fd, std::uint64_t size);
Result<ImageHeader> header_webp_fd(int fd, std::uint64_t size);
Result<ImageHeader> header_bmp(std::string_view bytes);
Result<ImageHeader> header_ico(std::string_view bytes);
Result<ImageHeader> header_heif(std::string_view bytes);

// BMP pixel data of a DIB (header + optional palette + bits), as used inside ICO files too.
// `ico_mask`: the height counts the AND mask as well and the mask gives transparency.
Result<DecodedImage> decode_dib(std::string_view dib, std::size_t bits_offset_hint, bool ico_mask);

// The image to encode under a side limit: a scaled copy (kept in `scaled`) only when a side exceeds it.
const DecodedImage& fit_side_limit(const DecodedImage& img, std::uint32_t limit, std::optional<DecodedImage>& scaled);

// Per-format encoders into memory; the image is non-empty and within the format's side limits.
Result<std::string> encode_jpeg(const DecodedImage& img, int quality);
Result<std::string> encode_png(const DecodedImage& img);
// The palette PNG; an error means "take the full-colour path".
Result<std::string> encode_png_palette(const DecodedImage& img, int quality, int threads);
Result<std::string> encode_webp(const DecodedImage& img, float quality);
Result<std::string> encode_tiff(const DecodedImage& img, bool deflate);
Result<std::string> encode_gif(const DecodedImage& img, int threads);
Result<std::string> encode_bmp(const DecodedImage& img);
Result<std::string> encode_ico(const DecodedImage& img);

// A palette image made by libimagequant from an image of any colour type (read as RGBA8).
struct Quantized {
  struct Entry {
    std::uint8_t r, g, b, a;
  };
  PixelBuffer indices;         // one palette index per pixel, row by row
  std::vector<Entry> palette;  // 1..256 entries
};
// `quality` below 0 keeps the quantiser's own quality range; otherwise it aims at
// quality - 25 .. quality. `threads` > 0 caps the quantiser's OpenMP threads.
Result<Quantized> quantize_image(const DecodedImage& img, int quality, int threads);

}  // namespace qv::codec
