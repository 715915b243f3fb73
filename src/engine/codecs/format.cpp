// Recognising an image format from its first bytes.
#include <string>

#include "engine/codecs/codecs.h"
#include "engine/codecs/heif_brands.h"

namespace qv {
namespace {

bool starts(std::string_view b, std::string_view magic) {
  return b.size() >= magic.size() && b.substr(0, magic.size()) == magic;
}

// ISO base media file: "ftyp" box with a HEIF or AVIF brand.
ImageFormat isobmff_format(std::string_view b) {
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return ImageFormat::Unknown;
  std::size_t box = static_cast<std::uint8_t>(b[0]) << 24 | static_cast<std::uint8_t>(b[1]) << 16 |
                    static_cast<std::uint8_t>(b[2]) << 8 | static_cast<std::uint8_t>(b[3]);
  if (box < 16 || box > b.size()) box = b.size() < 64 ? b.size() : 64;
  auto is_avif = [](std::string_view brand) { return brand == "avif" || brand == "avis"; };
  std::string_view major = b.substr(8, 4);
  if (is_avif(major)) return ImageFormat::AVIF;
  // An HEVC brand names the codec; a generic one only the structure.
  auto is_hevc = [](std::string_view brand) { return is_heif_brand(brand) && !is_generic_heif_brand(brand); };
  bool heif = is_heif_brand(major), hevc = is_hevc(major), avif = false;
  for (std::size_t off = 16; off + 4 <= box; off += 4) {
    std::string_view brand = b.substr(off, 4);
    if (is_avif(brand)) avif = true;
    else if (is_heif_brand(brand)) {
      heif = true;
      hevc = hevc || is_hevc(brand);
    }
  }
  // A generic major brand leaves the codec to the compatible brands.
  if (avif && (is_generic_heif_brand(major) || !hevc)) return ImageFormat::AVIF;
  if (heif) return ImageFormat::HEIF;
  return ImageFormat::Unknown;
}

bool matches(ImageFormat f, std::string_view b) {
  switch (f) {
    case ImageFormat::JPEG: return starts(b, "\xFF\xD8\xFF");
    case ImageFormat::PNG: return starts(b, "\x89PNG\r\n\x1A\n");
    case ImageFormat::GIF: return starts(b, "GIF87a") || starts(b, "GIF89a");
    case ImageFormat::WebP: return b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP";
    case ImageFormat::TIFF:
      return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)) ||
             starts(b, std::string_view("II+\0", 4)) || starts(b, std::string_view("MM\0+", 4));
    case ImageFormat::BMP: return starts(b, "BM");
    case ImageFormat::ICO:
      return b.size() >= 6 && starts(b, std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0);
    case ImageFormat::HEIF: return isobmff_format(b) == ImageFormat::HEIF;
    case ImageFormat::AVIF: return isobmff_format(b) == ImageFormat::AVIF;
    default: return false;
  }
}

}  // namespace

ImageFormat guess_format(std::string_view bytes, std::string_view ext_hint) {
  const ImageFormat hinted = decoder_format_for_extension(ext_hint);
  if (hinted != ImageFormat::Unknown && matches(hinted, bytes)) return hinted;
  for (ImageFormat f : {ImageFormat::PNG, ImageFormat::JPEG, ImageFormat::GIF, ImageFormat::WebP, ImageFormat::TIFF,
                        ImageFormat::HEIF, ImageFormat::AVIF, ImageFormat::ICO, ImageFormat::BMP}) {
    if (matches(f, bytes)) return f;
  }
  return ImageFormat::Unknown;
}

std::string_view source_format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::JPEG: return "jpeg";
    case ImageFormat::PNG: return "png";
    case ImageFormat::GIF: return "gif";
    case ImageFormat::WebP: return "webp";
    case ImageFormat::TIFF: return "tiff";
    case ImageFormat::BMP: return "bmp";
    case ImageFormat::ICO: return "ico";
    case ImageFormat::HEIF: return "heif";
    case ImageFormat::AVIF: return "avif";
    default: return "unknown";
  }
}

}  // namespace qv
