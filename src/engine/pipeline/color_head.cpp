#include "engine/pipeline/color_head.h"

#include <cstdint>

namespace qv {

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

bool jpeg_cmyk_or_icc(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size() && std::uint8_t(b[i]) == 0xFF) {
    const std::uint8_t m = std::uint8_t(b[i + 1]);
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return false;  // the scan: no colour marker before it
    const std::size_t len = (std::size_t(std::uint8_t(b[i + 2])) << 8) | std::uint8_t(b[i + 3]);
    if (len < 2) return false;
    const std::string_view body = b.substr(i + 4, len - 2);
    if (m == 0xE2 && body.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12)) return true;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof && body.size() >= 6 && std::uint8_t(body[5]) == 4) return true;  // four components: CMYK or YCCK
    i += 2 + len;
  }
  return false;
}

bool png_icc(std::string_view b) {
  for (std::size_t i = 8; i + 8 <= b.size();) {
    const std::uint32_t len = be32(b, i);
    const std::string_view type = b.substr(i + 4, 4);
    if (type == "iCCP") return true;
    if (type == "IDAT" || type == "IEND") return false;
    i += 12 + std::size_t(len);
  }
  return false;
}

bool tiff_cmyk_or_icc(std::string_view b) {
  if (b.size() < 8) return false;
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? std::uint8_t(b[at]) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8)
              : (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return le ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return false;
  const std::uint32_t n = u16(ifd);
  for (std::uint32_t k = 0; k < n && ifd + 2 + 12 * (k + 1) <= b.size(); ++k) {
    const std::size_t e = ifd + 2 + 12 * k;
    const std::uint32_t tag = u16(e);
    if (tag == 34675) return true;                   // ICC profile
    if (tag == 262 && u16(e + 8) == 5) return true;  // photometric: separated (CMYK)
  }
  return false;
}

}  // namespace

bool holds_cmyk_or_icc(std::string_view b) {
  if (b.size() >= 4 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8) return jpeg_cmyk_or_icc(b);
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return png_icc(b);
  if (b.size() >= 21 && b.substr(0, 4) == "RIFF" && b.substr(8, 8) == "WEBPVP8X")
    return (std::uint8_t(b[20]) & 0x20) != 0;
  if (b.size() >= 4 &&
      (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4)))
    return tiff_cmyk_or_icc(b);
  return false;
}

}  // namespace qv
