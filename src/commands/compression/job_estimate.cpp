#include "commands/compression/job_estimate.h"

#include <algorithm>
#include <system_error>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/formats.h"
#include "engine/media_kind.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/resize/resize.h"

namespace qv {

namespace {

// Headers sit near the start; a file whose header needs more is estimated by its length.
constexpr std::size_t kHeaderPrefix = 1u << 20;

// The worker's peak beside the decoded RGBA pixels, by output format: the encoders read
// the decoded rows themselves and add their own working memory and the output.
double working_factor(ImageFormat out, bool palette_png) {
  switch (out) {
    case ImageFormat::JPEG: return 1.1;
    case ImageFormat::PNG: return palette_png ? 1.1 : 2.0;
    case ImageFormat::WebP: return 2.5;
    case ImageFormat::GIF: return 2.5;
    case ImageFormat::ICO: return 1.5;
    default: return 2.0;
  }
}

// One core's nanoseconds, as batch_bench's costs section measures them on photos,
// screenshots and transparent PNGs: a cost per pixel, and one per byte of the source
// file, which says how much detail there is to entropy-decode, quantise and deflate.
struct Cost {
  double per_pixel = 0, per_byte = 0;
};

Cost decode_cost(ImageFormat in) {
  switch (in) {
    case ImageFormat::JPEG: return {8, 60};  // the entropy decoding follows the file's bytes
    case ImageFormat::PNG: return {20, 2};
    case ImageFormat::WebP: return {15, 40};
    case ImageFormat::HEIF:
    case ImageFormat::AVIF: return {90, 0};  // FFmpeg, a process of its own
    case ImageFormat::BMP: return {12, 0};
    default: return {20, 0};
  }
}

Cost encode_cost(ImageFormat out, bool palette_png) {
  switch (out) {
    case ImageFormat::JPEG: return {7, 0};
    // The palette's histogram, remap and deflate grow with the detail of the picture.
    case ImageFormat::PNG: return palette_png ? Cost{94, 225} : Cost{100, 200};
    case ImageFormat::WebP: return {96, 75};
    case ImageFormat::GIF: return {94, 225};
    case ImageFormat::TIFF: return {60, 0};
    case ImageFormat::BMP: return {3, 0};
    default: return {30, 0};
  }
}

// The output format as compress_file resolves it (HEIC sources become JPEG).
ImageFormat output_format(const CompressionOptions& options, const std::string& source_ext) {
  std::string out = "original";
  if (const auto& f = options.output_format) out = to_lower_utf8(*f);
  if (out == "original" || out.empty()) {
    const MediaFormat* row = find_media_format(source_ext);
    out = row && row->has(format_flags::kHeic) ? std::string("jpeg") : source_ext;
  }
  return image_format_for_extension(out);
}

}  // namespace

JobEstimate estimate_job(const std::string& input_path, const CompressionOptions& opts) {
  const fs::path path(input_path);
  std::error_code ec;
  const std::uint64_t length = fs::file_size(path, ec);
  JobEstimate e;
  if (ec) return e;  // compress_file answers for it at once
  const std::string ext = lower_extension(path);
  if (is_pdf_extension(ext)) {
    // The document and the largest image its own thread may recompress (helpers ask for their own).
    e.memory_bytes = length * 4 + pdf_image_work_bytes(path);
    e.work = static_cast<double>(length) * 40;
    return e;
  }
  std::uint64_t width = 0, height = 0;
  ImageFormat in = decoder_format_for_extension(ext);
  if (auto head = read_file_bytes(path, kHeaderPrefix); head.ok()) {
    if (auto h = read_image_header(*head, ext); h.ok()) {
      width = h->width;
      height = h->height;
      in = h->format;
    }
  }
  if (width == 0 || height == 0) {
    // No header at hand: as many RGBA pixels as an 8-to-1 compression of the file holds.
    width = length * 2;
    height = 1;
  }
  const ImageFormat out = output_format(opts, ext);
  const ResizeTarget t =
      resize_target_size(static_cast<std::uint32_t>(std::min<std::uint64_t>(width, 0xFFFFFFFFu)),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(height, 0xFFFFFFFFu)), opts.resize);
  const std::uint64_t pixels = width * height;
  const std::uint64_t out_pixels = std::uint64_t{t.width} * t.height;
  const bool resized = out_pixels != pixels;
  const std::uint64_t quality = opts.image_quality();
  const bool palette = quality < 100 && out_pixels <= kPaletteMaxPixels;
  const double factor = working_factor(out, palette);
  const double decoded = 4.0 * static_cast<double>(pixels);
  const double encoded = 4.0 * static_cast<double>(out_pixels);
  e.memory_bytes = length + static_cast<std::uint64_t>(resized ? decoded + encoded * factor : decoded * factor);
  const Cost dec = decode_cost(in), enc = encode_cost(out, palette);
  const double bytes = static_cast<double>(length);
  // The source's detail per pixel stays with the picture when it is resized.
  const double out_share = pixels ? static_cast<double>(out_pixels) / static_cast<double>(pixels) : 1.0;
  e.work = static_cast<double>(pixels) * dec.per_pixel + bytes * dec.per_byte +
           static_cast<double>(out_pixels) * enc.per_pixel + bytes * out_share * enc.per_byte +
           (resized ? static_cast<double>(pixels + out_pixels) * 8 : 0.0);
  return e;
}

}  // namespace qv
