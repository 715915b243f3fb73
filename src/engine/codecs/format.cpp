// Recognising an image format from its first bytes.
#include <string>

#include "core/fs.h"
#include "engine/codecs/codecs.h"

namespace qv {
namespace {

bool starts(std::string_view b, std::string_view magic) { return b.size() >= magic.size() && b.substr(0, magic.size()) == magic; }

// ISO base media file: "ftyp" box with a HEIF or AVIF brand.
SourceFormat isobmff_format(std::string_view b) {
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return SourceFormat::Unknown;
  std::size_t box = static_cast<std::uint8_t>(b[0]) << 24 | static_cast<std::uint8_t>(b[1]) << 16 |
                    static_cast<std::uint8_t>(b[2]) << 8 | static_cast<std::uint8_t>(b[3]);
  if (box < 16 || box > b.size()) box = b.size() < 64 ? b.size() : 64;
  auto is_avif = [](std::string_view brand) { return brand == "avif" || brand == "avis"; };
  auto is_heif = [](std::string_view brand) {
    return brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
           brand == "heis" || brand == "hevm" || brand == "hevs" || brand == "mif1" || brand == "msf1";
  };
  std::string_view major = b.substr(8, 4);
  if (is_avif(major)) return SourceFormat::AVIF;
  bool heif = is_heif(major), avif = false;
  for (std::size_t off = 16; off + 4 <= box; off += 4) {
    std::string_view brand = b.substr(off, 4);
    if (is_avif(brand)) avif = true;
    else if (is_heif(brand)) heif = true;
  }
  // A generic "mif1" file names its codec among the compatible brands.
  if (avif && (major == "mif1" || major == "msf1" || !heif)) return SourceFormat::AVIF;
  if (heif) return SourceFormat::HEIF;
  return SourceFormat::Unknown;
}

bool matches(SourceFormat f, std::string_view b) {
  switch (f) {
    case SourceFormat::JPEG: return starts(b, "\xFF\xD8\xFF");
    case SourceFormat::PNG: return starts(b, "\x89PNG\r\n\x1A\n");
    case SourceFormat::GIF: return starts(b, "GIF87a") || starts(b, "GIF89a");
    case SourceFormat::WebP: return b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP";
    case SourceFormat::TIFF:
      return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)) ||
             starts(b, std::string_view("II+\0", 4)) || starts(b, std::string_view("MM\0+", 4));
    case SourceFormat::BMP: return starts(b, "BM");
    case SourceFormat::ICO:
      return b.size() >= 6 && starts(b, std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0);
    case SourceFormat::HEIF: return isobmff_format(b) == SourceFormat::HEIF;
    case SourceFormat::AVIF: return isobmff_format(b) == SourceFormat::AVIF;
    default: return false;
  }
}

SourceFormat format_for_extension(std::string_view ext) {
  std::string e = to_lower_utf8(std::string(ext));
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return SourceFormat::JPEG;
  if (e == "png" || e == "apng") return SourceFormat::PNG;
  if (e == "gif") return SourceFormat::GIF;
  if (e == "webp") return SourceFormat::WebP;
  if (e == "tif" || e == "tiff") return SourceFormat::TIFF;
  if (e == "bmp" || e == "dib") return SourceFormat::BMP;
  if (e == "ico") return SourceFormat::ICO;
  if (e == "heic" || e == "heif" || e == "heics" || e == "heifs" || e == "hif") return SourceFormat::HEIF;
  if (e == "avif") return SourceFormat::AVIF;
  return SourceFormat::Unknown;
}

}  // namespace

SourceFormat guess_format(std::string_view bytes, std::string_view ext_hint) {
  const SourceFormat hinted = format_for_extension(ext_hint);
  if (hinted != SourceFormat::Unknown && matches(hinted, bytes)) return hinted;
  for (SourceFormat f : {SourceFormat::PNG, SourceFormat::JPEG, SourceFormat::GIF, SourceFormat::WebP,
                         SourceFormat::TIFF, SourceFormat::HEIF, SourceFormat::AVIF, SourceFormat::ICO,
                         SourceFormat::BMP}) {
    if (matches(f, bytes)) return f;
  }
  return SourceFormat::Unknown;
}

std::string_view source_format_name(SourceFormat f) {
  switch (f) {
    case SourceFormat::JPEG: return "jpeg";
    case SourceFormat::PNG: return "png";
    case SourceFormat::GIF: return "gif";
    case SourceFormat::WebP: return "webp";
    case SourceFormat::TIFF: return "tiff";
    case SourceFormat::BMP: return "bmp";
    case SourceFormat::ICO: return "ico";
    case SourceFormat::HEIF: return "heif";
    case SourceFormat::AVIF: return "avif";
    default: return "unknown";
  }
}

}  // namespace qv
