// Whether an image's first bytes say CMYK or carry an ICC profile, on headers built here byte by
// byte, cut short anywhere too.
#include "engine/pipeline/color_head.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

std::string header_bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A TIFF header and a first directory of (tag, short value) entries, little or big endian.
std::string tiff_head(bool little, std::initializer_list<std::pair<int, int>> entries) {
  auto u16 = [&](int v) { return little ? header_bytes({v & 0xFF, v >> 8}) : header_bytes({v >> 8, v & 0xFF}); };
  std::string s = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  s += little ? header_bytes({8, 0, 0, 0}) : header_bytes({0, 0, 0, 8});
  s += u16(static_cast<int>(entries.size()));
  for (const auto& [tag, value] : entries)
    s += u16(tag) + u16(3) + (little ? header_bytes({1, 0, 0, 0}) : header_bytes({0, 0, 0, 1})) + u16(value) + u16(0);
  return s;
}

std::string webp_head(int flags) {
  return std::string("RIFF") + header_bytes({0x40, 0, 0, 0}) + "WEBPVP8X" + header_bytes({10, 0, 0, 0, flags, 0, 0, 0});
}

TEST(ColorHead, SaysCmykOrIccOfEachFormatsHeader) {
  const std::string soi = header_bytes({0xFF, 0xD8});
  const std::string app2_icc =
      header_bytes({0xFF, 0xE2, 0, 16}) + std::string("ICC_PROFILE\0", 12) + header_bytes({1, 1});
  auto sof0 = [](int components) { return header_bytes({0xFF, 0xC0, 0, 8, 8, 0, 16, 0, 16, components}); };
  const std::string sos = header_bytes({0xFF, 0xDA, 0, 2});
  const std::string png_sig = "\x89PNG\r\n\x1a\n";
  auto chunk = [](const char* type) { return header_bytes({0, 0, 0, 0}) + type + header_bytes({0, 0, 0, 0}); };
  struct Case {
    const char* what;
    std::string head;
    bool says;
  } cases[] = {
      {"a JPEG of three components", soi + sof0(3) + sos, false},
      {"a JPEG of four components", soi + sof0(4) + sos, true},
      {"a JPEG with an ICC profile", soi + app2_icc + sof0(3) + sos, true},
      {"a JPEG whose profile follows its scan", soi + sof0(3) + sos + app2_icc, false},
      {"a PNG with an iCCP chunk", png_sig + chunk("IHDR") + chunk("iCCP") + chunk("IDAT"), true},
      {"a PNG whose iCCP follows its data", png_sig + chunk("IHDR") + chunk("IDAT") + chunk("iCCP"), false},
      {"an extended WebP flagged ICC", webp_head(0x20), true},
      {"an extended WebP flagged alpha", webp_head(0x10), false},
      {"a TIFF, little endian, separated", tiff_head(true, {{256, 16}, {262, 5}}), true},
      {"a TIFF, big endian, separated", tiff_head(false, {{262, 5}}), true},
      {"a TIFF, RGB", tiff_head(true, {{256, 16}, {262, 2}}), false},
      {"a TIFF with an ICC profile", tiff_head(false, {{34675, 0}}), true},
      {"text", "plain text", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_cmyk_or_icc(c.head), c.says) << c.what;
    // Cut short anywhere, a header is read no further than it goes and says at most what it said.
    for (std::size_t n = 0; n < c.head.size(); ++n) {
      const std::string cut = c.head.substr(0, n);
      EXPECT_LE(holds_cmyk_or_icc(cut), c.says) << c.what << " cut at " << n;
    }
  }
}

}  // namespace
}  // namespace qv
