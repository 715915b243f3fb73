// Decoding from memory: the format is recognised, then its decoder runs.
#include "engine/codecs/codecs.h"
#include "engine/codecs/internal.h"

namespace qv {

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
    default: return make_error(std::string(kUnknownFormatText));
  }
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
    default: return make_error(std::string(kUnknownFormatText));
  }
}

}  // namespace qv
