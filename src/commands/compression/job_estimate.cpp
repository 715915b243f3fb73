#include "commands/compression/job_estimate.h"

#include <algorithm>
#include <system_error>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/image_codec.h"
#include "engine/formats.h"
#include "engine/media_kind.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/resize/resize.h"

namespace qv {

namespace {

// Headers sit near the start; a file whose header needs more is estimated by its length.
constexpr std::size_t kHeaderPrefix = 1u << 20;

// A file no codec here recognises: a descriptor's defaults.
constexpr ImageCodec kOtherFormat{};

const ImageCodec& codec_or_other(ImageFormat f) {
  const ImageCodec* c = image_codec(f);
  return c ? *c : kOtherFormat;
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
  const ImageCodec& writer = codec_or_other(out);
  const EncodeWork& write = palette && writer.palette_encode_work ? *writer.palette_encode_work : writer.encode_work;
  const double factor = write.working_factor;
  const double decoded = 4.0 * static_cast<double>(pixels);
  const double encoded = 4.0 * static_cast<double>(out_pixels);
  e.memory_bytes = length + static_cast<std::uint64_t>(resized ? decoded + encoded * factor : decoded * factor);
  const CodecCost dec = codec_or_other(in).decode_cost, enc = write.cost;
  const double bytes = static_cast<double>(length);
  // The source's detail per pixel stays with the picture when it is resized.
  const double out_share = pixels ? static_cast<double>(out_pixels) / static_cast<double>(pixels) : 1.0;
  e.work = static_cast<double>(pixels) * dec.per_pixel + bytes * dec.per_byte +
           static_cast<double>(out_pixels) * enc.per_pixel + bytes * out_share * enc.per_byte +
           (resized ? static_cast<double>(pixels + out_pixels) * 8 : 0.0);
  return e;
}

}  // namespace qv
