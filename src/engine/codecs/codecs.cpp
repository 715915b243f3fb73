// Dispatch between the per-format codecs, file reads and writes, and the encoder rules.
#include "engine/codecs/codecs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/fs.h"
#include "engine/codecs/internal.h"
#include "engine/resize/resize.h"

namespace qv {
namespace {

Status write_whole_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  Status st = write_all(fd, data);
  if (::close(fd) != 0 && st) st = make_error(os_error_text(errno));
  return st;
}

std::string ext_of(const std::filesystem::path& path) { return lower_extension(path); }

DecodedImage fit_side_limit(const DecodedImage& img, std::uint32_t limit) {
  const auto [w, h] = codec::side_limited_size(img.width, img.height, limit);
  if (w == img.width && h == img.height) return img;
  return resize_image(img, w, h);
}

}  // namespace

Result<DecodedImage> decode_image_file(const std::filesystem::path& path) {
  auto data = read_file_bytes(path);
  if (!data) return make_error(data.error());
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
      DecodedImage scaled = fit_side_limit(image, codec::kJpegMaxSide);
      return codec::encode_jpeg(to_rgb8(scaled), std::clamp(q, 1, 100));
    }
    case ImageFormat::WebP: {
      DecodedImage scaled = fit_side_limit(image, codec::kWebpMaxSide);
      return codec::encode_webp(to_rgba8(scaled), static_cast<float>(std::min(q, 100)));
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

Status encode_image(const DecodedImage& image, ImageFormat format, std::uint8_t quality,
                    const std::filesystem::path& output_path, const EncodeOptions& opts) {
  const std::string ext = ext_of(output_path);
  if (ext == "heic" || ext == "heif") {
    return make_error(
        "Native HEIC encoding is supported natively on macOS via Apple sips/ImageIO. Please select WebP, JPEG, or "
        "AVIF as output format on this platform.");
  }
  auto bytes = encode_image_bytes(image, format, quality, opts);
  if (!bytes) return make_error(bytes.error());
  return write_whole_file(output_path, *bytes);
}

}  // namespace qv
