// Dispatch between the per-format codecs, file reads, and the encoder rules.
#include "engine/codecs/codecs.h"

#include <cmath>
#include <optional>

#include "core/fs.h"
#include "engine/codecs/internal.h"
#include "engine/resize/resize.h"

namespace qv {
namespace {

std::string ext_of(const std::filesystem::path& path) { return lower_extension(path); }

// The image to encode under a side limit: a scaled copy only when a side exceeds it.
const DecodedImage& fit_side_limit(const DecodedImage& img, std::uint32_t limit, std::optional<DecodedImage>& scaled) {
  const auto [w, h] = codec::side_limited_size(img.width, img.height, limit);
  if (w == img.width && h == img.height) return img;
  scaled = resize_image(img, w, h);
  return *scaled;
}

}  // namespace

Result<DecodedImage> decode_image_file(const std::filesystem::path& path) {
  auto data = read_file_bytes(path);
  if (!data) return data.failure();
  return decode_image(*data, ext_of(path));
}

Result<std::string> read_image_bytes(const std::filesystem::path& path) { return read_file_bytes(path); }

Result<std::string> encode_image_bytes(const DecodedImage& image, ImageFormat format, std::uint8_t quality,
                                       const EncodeOptions& opts) {
  if (image.empty()) {
    return make_error("Cannot encode an image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                      " pixels");
  }
  if (image.data.size() < std::size_t{image.width} * image.height * codec::pixel_bytes(image.color)) {
    return make_error("The image buffer is smaller than its size says");
  }
  const int q = quality;
  switch (format) {
    case ImageFormat::PNG: {
      if (codec::palette_path_applies(image.width, image.height, q)) {
        auto pal = codec::encode_png_palette(image, q, opts.threads);
        if (pal) return pal;
      }
      return codec::encode_png(image);
    }
    case ImageFormat::JPEG: {
      std::optional<DecodedImage> scaled;
      return codec::encode_jpeg(fit_side_limit(image, codec::kJpegMaxSide, scaled), std::clamp(q, 1, 100));
    }
    case ImageFormat::WebP: {
      std::optional<DecodedImage> scaled;
      return codec::encode_webp(fit_side_limit(image, codec::kWebpMaxSide, scaled),
                                static_cast<float>(std::min(q, 100)));
    }
    case ImageFormat::TIFF: {
      auto t = codec::encode_tiff(image, true);
      if (t) return t;
      return codec::encode_tiff(image, false);
    }
    case ImageFormat::GIF: return codec::encode_gif(image, opts.threads);
    case ImageFormat::BMP: return codec::encode_bmp(image);
    case ImageFormat::ICO: return codec::encode_ico(image);
    case ImageFormat::AVIF: return make_error("The image format `Avif` is not supported");
    // No encoder writes these; no output extension asks for them.
    case ImageFormat::HEIF: return make_error("The image format `Heif` is not supported");
    case ImageFormat::Unknown: break;
  }
  return make_error(std::string(kUnknownFormatText));
}

int encoder_quality_key(ImageFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t quality) {
  const int q = quality;
  switch (format) {
    case ImageFormat::JPEG: return std::clamp(q, 1, 100);
    case ImageFormat::WebP: return std::min(q, 100);
    // q 0 asks for a range the quantiser refuses, so it is full colour too.
    case ImageFormat::PNG: return codec::palette_path_applies(width, height, q) && q > 0 ? q : -1;
    default: return -1;
  }
}

}  // namespace qv
