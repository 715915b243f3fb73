/*
 * Makes the small pictures and pixel sizes the page shows for a file. A preview tries one decoder
 * after another; the first that yields pixels has them converted to 8-bit, shrunk to fit, encoded
 * as JPEG and wrapped in a data URL. When none does, a small file is embedded unchanged. Sizes
 * follow a similar chain of probes, from cheap header reads to a full FFmpeg decode. A failed step
 * yields nothing and lets the next one run, so the order of the steps decides the result.
 */
#include "commands/file_ops/preview.h"

#include <sys/stat.h>

#include <cmath>

#include "command_arg_readers.h"
#include "core/base64.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/jpeg.h"
#include "engine/codecs/webp.h"
#include "engine/formats.h"
#include "engine/media_kind.h"
#include "engine/routes/ffmpeg_decode.h"

namespace qv {

namespace fs = std::filesystem;

std::optional<std::string> heic_thumbnail_data_url(const fs::path& path) {
  auto bytes = read_image_bytes(path);
  if (!bytes) return std::nullopt;
  // FFmpeg or the codecs' own HEIF decoder, as the file's route says (Debian's FFmpeg cannot open HEIC).
  auto img = decode_heif_file(path, *bytes);
  if (!img || img->empty()) return std::nullopt;
  // box_thumbnail adds up single bytes, so the samples must be 8-bit before it runs.
  DecodedImage pic = to_rgb8(*img);
  auto [w, h] = thumbnail_size(pic.width, pic.height);
  if (w != pic.width || h != pic.height) pic = box_thumbnail(pic, w, h);
  auto jpeg = encode_image_bytes(pic, ImageFormat::JPEG, 75);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

// The tighter side sets one ratio for both: 4000 x 3000 gives min(0.064, 0.0853) = 0.064, hence
// 256 x 192. For 10000 x 10 the ratio is 0.0256, and the height of 0.256 rounds to 0 and is raised
// to 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
  if (w <= max_side && h <= max_side) return {w, h};
  double r = std::min(static_cast<double>(max_side) / w, static_cast<double>(max_side) / h);
  auto side = [r](std::uint32_t s) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * r)));
  };
  return {side(w), side(h)};
}

// Each output pixel is the mean of the source pixels in its box. Boxes may differ by a pixel:
// shrinking 5 x 5 to 2 x 2 puts columns 0-2 and 3-4 together, and rows 0-1 and 2-4. The sample
// count per pixel comes from the colour type, and an empty image or size gives zeroed data.
DecodedImage box_thumbnail(const DecodedImage& img, std::uint32_t nw, std::uint32_t nh) {
  const unsigned ch = channels_of(img.color);
  DecodedImage out;
  out.width = nw;
  out.height = nh;
  out.color = img.color;
  out.data.assign(static_cast<size_t>(nw) * nh * ch, 0);
  if (img.empty() || nw == 0 || nh == 0) return out;
  std::vector<std::uint64_t> sums(static_cast<size_t>(nw) * ch);
  std::vector<std::uint32_t> counts(nw);
  // Which output column each source column lands in.
  std::vector<std::uint32_t> col(img.width);
  // The product is taken in 64 bits because x * nw can exceed 32 bits for wide images.
  for (std::uint32_t x = 0; x < img.width; ++x)
    col[x] =
        std::min<std::uint32_t>(nw - 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * nw / img.width));
  std::uint32_t y = 0;
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    std::uint32_t y_end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy + 1) * img.height / nh);
    if (oy == nh - 1) y_end = img.height;
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    std::uint32_t rows = 0;
    // y is not reset between output rows, so each source row is read once and lands in one box
    // row.
    for (; y < y_end; ++y, ++rows) {
      const std::uint8_t* row = img.data.data() + static_cast<size_t>(y) * img.width * ch;
      for (std::uint32_t x = 0; x < img.width; ++x) {
        std::uint64_t* s = &sums[static_cast<size_t>(col[x]) * ch];
        for (unsigned c = 0; c < ch; ++c) s[c] += row[static_cast<size_t>(x) * ch + c];
        // Columns fall the same way in every source row, so counting them in the first is enough;
        // the box size is this count times rows.
        if (rows == 0) ++counts[col[x]];
      }
    }
    std::uint8_t* dst = out.data.data() + static_cast<size_t>(oy) * nw * ch;
    for (std::uint32_t ox = 0; ox < nw; ++ox) {
      std::uint64_t n = static_cast<std::uint64_t>(counts[ox]) * rows;
      for (unsigned c = 0; c < ch; ++c) {
        // Adding n / 2 rounds to nearest: a sum of 7 over 2 pixels gives 8 / 2 = 4. A box that no
        // source pixel falls in, possible when a side is enlarged, has n = 0 and stays 0.
        std::uint64_t v = n ? (sums[static_cast<size_t>(ox) * ch + c] + n / 2) / n : 0;
        dst[static_cast<size_t>(ox) * ch + c] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return out;
}

namespace {

// 8-bit grey or RGB as the JPEG wants it: alpha dropped, 16-bit scaled down.
DecodedImage to_preview_pixels(DecodedImage img) {
  // These two results are the only types encode_preview_jpeg accepts. Grey stays grey, which saves
  // the two extra channels.
  switch (img.color) {
    case ColorType::L8:
    case ColorType::RGB8: return img;
    case ColorType::LA8:
    case ColorType::L16:
    case ColorType::LA16: return to_l8(img);
    default: return to_rgb8(img);
  }
}

std::optional<std::string> thumbnail_data_url(DecodedImage decoded) {
  if (decoded.empty()) return std::nullopt;
  // Converting comes before shrinking, since box_thumbnail would treat each byte of a 16-bit
  // sample as a sample of its own.
  DecodedImage pixels = to_preview_pixels(std::move(decoded));
  auto [w, h] = thumbnail_size(pixels.width, pixels.height);
  if (w != pixels.width || h != pixels.height) pixels = box_thumbnail(pixels, w, h);
  auto jpeg = encode_preview_jpeg(pixels, 75);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

// The type an unchanged file is embedded under.
std::string preview_mime_type(const std::string& ext) {
  const MediaFormat* f = find_media_format(ext);
  // An unknown extension, or a format without the flag, goes out as image/jpeg.
  return f && f->has(format_flags::kPreviewType) ? std::string(f->mime) : std::string("image/jpeg");
}

// The file unchanged when it is small enough; none when missing, empty or too large.
std::optional<std::string> read_small_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > PREVIEW_RAW_LIMIT)
    return std::nullopt;
  auto bytes = read_file(path);
  // The file may have grown between stat and the read, so the limit is tested on the bytes too.
  if (!bytes || bytes->size() > PREVIEW_RAW_LIMIT) return std::nullopt;
  return bytes;
}

}  // namespace

// The samples go to the encoder as they lie in memory, one component for grey and three for RGB,
// so other layouts are turned away first.
Result<std::string> encode_preview_jpeg(const DecodedImage& img, int quality) {
  if (img.empty()) return make_error("empty image");
  if (img.color != ColorType::L8 && img.color != ColorType::RGB8) return make_error("unsupported colour type");
  const int components = img.color == ColorType::L8 ? 1 : 3;
  return encode_jpeg_samples(img.data.data(), img.width, img.height, components, quality, JpegChroma::Halved);
}

// A file without an extension is treated as a jpeg when its type is looked up. PDFs are turned
// away before any bytes are read, and from the HEIC test on, the specific decoders come before the
// general ones.
std::optional<std::string> image_preview_data_url(const fs::path& path) {
  std::string ext = lower_extension(path);
  if (ext.empty()) ext = "jpeg";

  // The page draws PDF thumbnails itself.
  if (is_pdf_extension(ext)) return std::nullopt;

  // By its extension (any of the HEIC rows) or its brand.
  if (is_heic_file(path)) {
    // A HEIC file that fails here is not given up: it goes on to the general decoders below.
    if (auto url = heic_thumbnail_data_url(path)) return url;
  }

  // An image nothing here reads as pixels (svg): the file itself, which the web view draws.
  const MediaFormat* row = find_media_format(ext);
  // This branch always returns, so a file over the limit gets no preview instead of a try at the
  // decoders.
  if (row && row->kind == MediaKind::Image && row->decoder == Decoder::None) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > PREVIEW_RAW_LIMIT)
      return std::nullopt;
    auto bytes = read_file(path);
    if (!bytes || bytes->size() > PREVIEW_RAW_LIMIT) return std::nullopt;
    return "data:" + std::string(row->mime) + ";base64," + base64_encode(*bytes);
  }

  if (extension_names_format(ext, ImageFormat::WebP)) {
    if (auto bytes = read_file(path))
      if (auto img = decode_webp_as_stored(*bytes))
        if (auto url = thumbnail_data_url(std::move(*img))) return url;
  }

  {
    // FFmpeg is asked only when open_image_file gives nothing. Pixels that cannot be made into a
    // thumbnail still leave the raw file to try.
    auto img = open_image_file(path);
    if (!img) img = decode_special_format_ffmpeg(path);
    if (img)
      if (auto url = thumbnail_data_url(std::move(*img))) return url;
  }

  auto bytes = read_small_file(path);
  if (!bytes) return std::nullopt;
  return "data:" + preview_mime_type(ext) + ";base64," + base64_encode(*bytes);
}

PixelSize image_pixel_size(const fs::path& path) {
  // FFmpeg reports the stored size: an AVIF's or a turned HEIF's size is read by the codecs first.
  const auto ffmpeg_first = [&] {
    // The first 1048576 bytes are enough to choose the route; a failed read counts as no.
    auto head = read_file_bytes(path, std::size_t{1} << 20);
    return head && heif_route(*head) == HeifRoute::FfmpegFirst;
  };
  // The HEIC test comes first, so other files are spared the extra read of their head.
  if (is_heic_file(path) && ffmpeg_first())
    if (auto d = probe_dimensions_ffmpeg(path)) return {d->width, d->height};
  if (auto d = known_or_header_dimensions(std::nullopt, path)) return {d->width, d->height};
  if (auto d = probe_dimensions_ffmpeg(path)) return {d->width, d->height};
  // The dearest probe comes last, as it decodes the whole picture for two numbers.
  if (auto img = decode_special_format_ffmpeg(path)) return {img->width, img->height};
  return {};
}

namespace cmd {

CommandOutcome get_image_base64(const CommandRequest& req) {
  // Commands already run on the blocking pool, so the decode does not hold a task thread.
  auto url = image_preview_data_url(cmd_args::GetImageBase64::from(req).file_path);
  return url ? json(*url) : json(nullptr);
}

// When no probe answers, the page gets 0 x 0 and no error.
CommandOutcome get_image_dimensions(const CommandRequest& req) {
  PixelSize s = image_pixel_size(cmd_args::GetImageDimensions::from(req).file_path);
  return json{{"height", s.height}, {"width", s.width}};
}

}  // namespace cmd
}  // namespace qv
