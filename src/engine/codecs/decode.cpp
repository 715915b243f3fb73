// Decoding from memory: the format is recognised, then its decoder runs.
#include "engine/codecs/codecs.h"
#include "engine/codecs/internal.h"

namespace qv {

Result<ImageHeader> read_image_header(std::string_view bytes, std::string_view ext_hint) {
  switch (guess_format(bytes, ext_hint)) {
    case ImageFormat::JPEG: return codec::header_jpeg(bytes);
    case ImageFormat::PNG: return codec::header_png(bytes);
    case ImageFormat::GIF: return codec::header_gif(bytes);
    case ImageFormat::WebP: return codec::header_webp(bytes);
    case ImageFormat::TIFF: return codec::header_tiff(bytes);
    case ImageFormat::BMP: return codec::header_bmp(bytes);
    case ImageFormat::ICO: return codec::header_ico(bytes);
    case ImageFormat::HEIF:
    case ImageFormat::AVIF: return codec::header_heif(bytes);
    default: return make_error(std::string(kUnknownFormatText));
  }
}

Result<DecodedImage> decode_image_for_preview(std::string_view bytes, std::string_view ext_hint,
                                              std::uint32_t fit_side) {
  if (guess_format(bytes, ext_hint) == ImageFormat::JPEG)
    return codec::decode_jpeg(bytes, StreamEnd::Tolerated, fit_side);
  return decode_image(bytes, ext_hint);
}

Result<DecodedImage> decode_image(std::string_view bytes, std::string_view ext_hint, StreamEnd end) {
  switch (guess_format(bytes, ext_hint)) {
    case ImageFormat::JPEG: return codec::decode_jpeg(bytes, end);
    case ImageFormat::PNG: return codec::decode_png(bytes, end);
    case ImageFormat::GIF: return codec::decode_gif(bytes);
    case ImageFormat::WebP: return codec::decode_webp(bytes);
    case ImageFormat::TIFF: return codec::decode_tiff(bytes);
    case ImageFormat::BMP: return codec::decode_bmp(bytes);
    case ImageFormat::ICO: return codec::decode_ico(bytes);
    case ImageFormat::HEIF:
    case ImageFormat::AVIF: return codec::decode_heif(bytes);
    default: return make_error(std::string(kUnknownFormatText));
  }
}

}  // namespace qv
