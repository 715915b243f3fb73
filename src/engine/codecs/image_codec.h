#pragma once
// One image format's codec as the rest of the program asks it: how its files are recognised,
// their headers read, their pixels decoded and encoded, what a job of it costs and what its files
// can hold. Each codec file defines its descriptor; the formats table's `format` and `encoder`
// columns name them, so callers ask image_codec() instead of switching on the format.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/codecs/codecs.h"
#include "engine/formats.h"
#include "engine/image/image.h"

namespace qv {

// One core's nanoseconds, as batch_bench's costs section measures them on photos, screenshots and
// transparent PNGs: a cost per pixel, and one per byte of the source file, which says how much
// detail there is to entropy-decode, quantise and deflate.
struct CodecCost {
  double per_pixel = 0, per_byte = 0;
};

// Writing one output: its cost, and the worker's peak beside the decoded RGBA pixels (the encoder
// reads the decoded rows itself and adds its own working memory and the output).
struct EncodeWork {
  CodecCost cost{30, 0};
  double working_factor = 2.0;
};

struct ImageCodec {
  ImageFormat format = ImageFormat::Unknown;
  std::string_view name;  // as source_format_name() gives it
  // Whether a file's first bytes are this format.
  bool (*matches)(std::string_view head) = nullptr;

  Result<ImageHeader> (*read_header)(std::string_view bytes) = nullptr;
  // A header read from an open regular file of `size` bytes, a piece at a time, when the file is
  // larger than the prefix read first; null: the prefix is all there is to read.
  Result<ImageHeader> (*read_header_fd)(int fd, std::uint64_t size) = nullptr;
  // The prefix is tried first and the file read only when it holds no header.
  bool header_in_prefix_first = false;

  Result<DecodedImage> (*decode)(std::string_view bytes, StreamEnd end) = nullptr;
  // A decode at a reduced scale that still covers `fit_side`; null: previews decode in full.
  Result<DecodedImage> (*decode_to_fit)(std::string_view bytes, std::uint32_t fit_side) = nullptr;

  // Into memory; the image is non-empty and its buffer whole.
  Result<std::string> (*encode)(const DecodedImage& image, int quality, const EncodeOptions& opts) = nullptr;
  // What of the quality the encoder uses (see encoder_quality_key); null: none of it.
  int (*quality_key)(std::uint32_t width, std::uint32_t height, int quality) = nullptr;

  // Whether a file's first bytes say it holds CMYK samples or an ICC profile; null: it never does.
  bool (*holds_cmyk_or_icc)(std::string_view head) = nullptr;

  // The job estimate: decoding a source, and encoding an output, of this format.
  CodecCost decode_cost{20, 0};
  EncodeWork encode_work{};
  // Encoding on the palette path (below quality 100, up to kPaletteMaxPixels), where it differs.
  std::optional<EncodeWork> palette_encode_work{};
};

// Every codec's descriptor, in the order content is tried against them (weak signatures last).
std::span<const ImageCodec* const> image_codecs();
// The descriptor of a format; null for Unknown.
const ImageCodec* image_codec(ImageFormat f);

}  // namespace qv
