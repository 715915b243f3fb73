// File reads, encoding through the format's codec, and the side limit the encoders share.
#include "engine/codecs/codecs.h"

#include <cmath>
#include <optional>

#include "core/fs.h"
#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"
#include "engine/resize/resize.h"

namespace qv {
namespace {

// Connects image files and pixel buffers to the codec of their format. Decoding reads the whole
// file and passes its extension along with the bytes. Encoding checks the buffer first, then hands
// it to the codec looked up by format.
std::string ext_of(const std::filesystem::path& path) { return lower_extension(path); }

}  // namespace

// Returns `img` itself when it already fits, otherwise the copy placed in `scaled`. The caller
// must keep both alive while using the reference.
const DecodedImage& codec::fit_side_limit(const DecodedImage& img, std::uint32_t limit,
                                          std::optional<DecodedImage>& scaled) {
  const auto [w, h] = side_limited_size(img.width, img.height, limit);
  if (w == img.width && h == img.height) return img;
  scaled = resize_image(img, w, h);
  return *scaled;
}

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
  // Codecs index the buffer by width and height, so a short one must be refused here.
  if (image.data.size() < std::size_t{image.width} * image.height * codec::pixel_bytes(image.color)) {
    return make_error("The image buffer is smaller than its size says");
  }
  const ImageCodec* c = image_codec(format);
  if (!c) return make_error(std::string(kUnknownFormatText));
  return c->encode(image, quality, opts);
}

// Answers -1 for an unknown format or a codec without a quality key.
int encoder_quality_key(ImageFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t quality) {
  const ImageCodec* c = image_codec(format);
  return c && c->quality_key ? c->quality_key(width, height, quality) : -1;
}

}  // namespace qv
