// Dispatch between the per-format codecs, file reads and writes, and the encoder rules.
#include "engine/codecs/codecs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>

#include "core/fs.h"
#include "engine/codecs/internal.h"
#include "engine/resize/resize.h"

namespace qv {
namespace {

constexpr std::string_view kUnknownFormat = kUnknownFormatText;

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return make_error(os_error_text(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return make_error(os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return make_error(os_error_text(errno));
  return {};
}

std::string ext_of(const std::filesystem::path& path) { return lower_extension(path); }

// Scales so the longer side becomes `limit` when either side exceeds it (rounded half away from zero).
DecodedImage fit_side_limit(const DecodedImage& img, std::uint32_t limit) {
  if (img.width <= limit && img.height <= limit) return img;
  const double f = static_cast<double>(limit) / static_cast<double>(std::max(img.width, img.height));
  auto side = [f](std::uint32_t s) {
    double v = std::round(static_cast<double>(s) * f);
    if (v < 1) v = 1;
    if (v > 4294967295.0) v = 4294967295.0;
    return static_cast<std::uint32_t>(v);
  };
  return resize_image(img, side(img.width), side(img.height));
}

}  // namespace

// libjpeg cannot write a side above 65,500 pixels; WebP stops at 16,383.
inline constexpr std::uint32_t kJpegMaxSide = 65500;
inline constexpr std::uint32_t kWebpMaxSide = 16383;

Result<ImageHeader> read_image_header(std::string_view bytes, std::string_view ext_hint) {
  switch (guess_format(bytes, ext_hint)) {
    case SourceFormat::JPEG: return codec::header_jpeg(bytes);
    case SourceFormat::PNG: return codec::header_png(bytes);
    case SourceFormat::GIF: return codec::header_gif(bytes);
    case SourceFormat::WebP: return codec::header_webp(bytes);
    case SourceFormat::TIFF: return codec::header_tiff(bytes);
    case SourceFormat::BMP: return codec::header_bmp(bytes);
    case SourceFormat::ICO: return codec::header_ico(bytes);
    case SourceFormat::HEIF: case SourceFormat::AVIF: return codec::header_heif(bytes);
    default: return make_error(std::string(kUnknownFormat));
  }
}

Result<ImageHeader> read_image_header_file(const std::filesystem::path& path) {
  auto data = read_whole_file(path);
  if (!data) return make_error(data.error());
  return read_image_header(*data, ext_of(path));
}

Result<DecodedImage> decode_image(std::string_view bytes, std::string_view ext_hint) {
  switch (guess_format(bytes, ext_hint)) {
    case SourceFormat::JPEG: return codec::decode_jpeg(bytes);
    case SourceFormat::PNG: return codec::decode_png(bytes);
    case SourceFormat::GIF: return codec::decode_gif(bytes);
    case SourceFormat::WebP: return codec::decode_webp(bytes);
    case SourceFormat::TIFF: return codec::decode_tiff(bytes);
    case SourceFormat::BMP: return codec::decode_bmp(bytes);
    case SourceFormat::ICO: return codec::decode_ico(bytes);
    case SourceFormat::HEIF: case SourceFormat::AVIF: return codec::decode_heif(bytes);
    default: return make_error(std::string(kUnknownFormat));
  }
}

Result<DecodedImage> decode_image_file(const std::filesystem::path& path) {
  auto data = read_whole_file(path);
  if (!data) return make_error(data.error());
  return decode_image(*data, ext_of(path));
}

Result<std::string> read_image_bytes(const std::filesystem::path& path) { return read_whole_file(path); }

Result<std::string> encode_image_bytes(const DecodedImage& image, ImageFormat format, std::uint8_t quality,
                                       const EncodeOptions& opts) {
  if (image.empty()) {
    return make_error("Cannot encode an image of " + std::to_string(image.width) + "x" +
                      std::to_string(image.height) + " pixels");
  }
  if (image.data.size() < std::size_t{image.width} * image.height * codec::pixel_bytes(image.color)) {
    return make_error("The image buffer is smaller than its size says");
  }
  const int q = quality;
  switch (format) {
    case ImageFormat::PNG: {
      const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
      if (q < 100 && pixels <= kPaletteMaxPixels) {
        auto pal = codec::encode_png_palette(image, q, opts.threads);
        if (pal) return pal;
      }
      return codec::encode_png(image);
    }
    case ImageFormat::JPEG: {
      DecodedImage scaled = fit_side_limit(image, kJpegMaxSide);
      return codec::encode_jpeg(to_rgb8(scaled), std::clamp(q, 1, 100));
    }
    case ImageFormat::WebP: {
      DecodedImage scaled = fit_side_limit(image, kWebpMaxSide);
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
  }
  return make_error("The image format `Avif` is not supported");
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
