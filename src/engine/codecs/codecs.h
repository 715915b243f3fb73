#pragma once
// The image codecs: format guessing, header reads, decoding (with EXIF
// orientation applied) and encoding into memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "engine/image/image.h"
#include "engine/media_kind.h"

namespace qv {

// Above this many pixels a PNG output is written in full colour without palette reduction.
inline constexpr std::uint64_t kPaletteMaxPixels = 64'000'000;
// The decoders' text when no format matches the content.
inline constexpr std::string_view kUnknownFormatText = "The image format could not be determined";

namespace codec {
// libjpeg cannot write a side above 65,500 pixels; WebP stops at 16,383.
inline constexpr std::uint32_t kJpegMaxSide = 65500;
inline constexpr std::uint32_t kWebpMaxSide = 16383;
// The size after scaling so that the longer side is `limit` when either side exceeds it
// (rounded half away from zero, at least 1); unchanged otherwise.
std::pair<std::uint32_t, std::uint32_t> side_limited_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit);
}  // namespace codec

// The format of `bytes` by content; the extension (lower-cased, no dot) is tried first.
ImageFormat guess_format(std::string_view bytes, std::string_view ext_hint = {});
std::string_view source_format_name(ImageFormat f);  // "jpeg", "png", ... "unknown"

struct ImageHeader {
  std::uint32_t width = 0, height = 0;  // upright (EXIF orientation applied)
  ImageFormat format = ImageFormat::Unknown;
  std::uint32_t frames = 1;  // animation frames or TIFF pages
};

// Reads only what is needed for the size, format and frame count; a file is never read whole
// (a regular file only: a FIFO or a device is refused).
Result<ImageHeader> read_image_header(std::string_view bytes, std::string_view ext_hint = {});
Result<ImageHeader> read_image_header_file(const std::filesystem::path& path);

// How a TIFF's first page is stored, for readers that handle only the common layouts.
struct TiffLayout {
  // Strips, uncompressed or LZW/Deflate/PackBits/CCITT, grey/RGB/palette, unsigned 8- or 16-bit
  // samples (palette up to 8-bit, bilevel 1-bit), interleaved.
  bool common = false;
  bool upright = true;  // Orientation 1
  bool palette = false;
  bool alpha = false;
  bool icc = false;  // carries an ICC profile
};
// Read from the first directory only (the file is never read whole).
Result<TiffLayout> read_tiff_layout_file(const std::filesystem::path& path);

// Whether a stream whose data ends early still gives the pixels it holds (the rest filled in),
// or must be whole: JPEG and PNG data that ends early then fails with incomplete_source_error()
// (engine/results/incomplete_source.h), as a file still being written does.
enum class StreamEnd { Tolerated, Required };

// Decodes the first frame; refuses images whose pixels exceed kDecodeBudgetBytes.
Result<DecodedImage> decode_image(std::string_view bytes, std::string_view ext_hint = {},
                                  StreamEnd end = StreamEnd::Tolerated);
Result<DecodedImage> decode_image_file(const std::filesystem::path& path);
// The same decode for a preview that fits `fit_side` x `fit_side`: a JPEG is decoded at the
// smallest DCT scale that still covers it (every other format in full).
Result<DecodedImage> decode_image_for_preview(std::string_view bytes, std::string_view ext_hint,
                                              std::uint32_t fit_side);
// The whole file, or the system's error text (for callers that open, guess and decode as separate steps).
Result<std::string> read_image_bytes(const std::filesystem::path& path);

// Whether a HEIF or AVIF file's picture takes more than its stored pixels: a rotation, mirroring
// or crop, an alpha image, or a colour description other than sRGB. A reader that shows only the
// stored pixels would show something else.
bool heif_shows_more_than_stored(std::string_view bytes);

struct EncodeOptions {
  int threads = 0;  // palette quantiser threads (OpenMP, for the calling thread); 0 lets the library choose
};

// Encodes into memory; the bytes match `format`.
Result<std::string> encode_image_bytes(const DecodedImage& image, ImageFormat format, std::uint8_t quality,
                                       const EncodeOptions& opts = {});
// What of the quality the encoder for `format` really uses on an image of width x height:
// two qualities with the same key give the same bytes (-1: the quality is not used at all).
int encoder_quality_key(ImageFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t quality);

}  // namespace qv
