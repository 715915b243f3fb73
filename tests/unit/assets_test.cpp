/*
 * Exercises the asset table built into the program: how a request path finds its entry, whether
 * each packed entry still matches its source file, and which MIME type a path gets. Exact lookup
 * answers null for an unknown path, while the lenient lookup ends at /index.html. The embedded
 * table must be sorted by path, and the small hand-made table is written in that order too.
 */
#include "startup/assets.h"

#include <gtest/gtest.h>

#include <set>

#include "core/fs.h"
#include "engine/formats.h"

namespace qv {
namespace {

TEST(Assets, LookupFallsBackToIndex) {
  const auto& set = embedded_assets();
  ASSERT_GT(set.count, 0u);
  // Fetched by exact lookup first, so the checks below compare addresses: the fallback must return
  // this very entry.
  const EmbeddedFile* index = find_asset_exact(set, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(find_asset(set, ""), index);
  EXPECT_EQ(find_asset(set, "/"), index);
  EXPECT_EQ(find_asset(set, "/nope"), index);
  EXPECT_EQ(find_asset(set, "/assets/missing-12345678.js"), index);
  EXPECT_EQ(find_asset_exact(set, "/nope"), nullptr);
}

TEST(Assets, FallbackChainOrder) {
  static const EmbeddedFile files[] = {
      {"/about.html", "", 0, 0, ""},
      {"/docs/index.html", "", 0, 0, ""},
      {"/index.html", "", 0, 0, ""},
      {"/logo", "", 0, 0, ""},
  };
  const EmbeddedAssetSet set{files, 4, false};
  // /about matches once .html is added, /docs once /index.html is added, and /logo as it stands.
  // /docs/other matches in none of these ways and goes to the root index, not to the one in /docs.
  EXPECT_STREQ(find_asset(set, "/about")->path, "/about.html");
  EXPECT_STREQ(find_asset(set, "/docs")->path, "/docs/index.html");
  EXPECT_STREQ(find_asset(set, "/logo")->path, "/logo");
  EXPECT_STREQ(find_asset(set, "/docs/other")->path, "/index.html");
}

TEST(Assets, EveryFileDecompressesToItsSource) {
  const auto& set = embedded_assets();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < set.count; ++i) {
    const EmbeddedFile& f = set.files[i];
    // Strictly less, so a duplicate path fails as well as a misplaced one.
    if (i > 0) { EXPECT_LT(std::string(set.files[i - 1].path), std::string(f.path)) << "table not sorted"; }
    EXPECT_EQ(f.path[0], '/') << f.path;
    auto raw = decompress_asset(f);
    ASSERT_TRUE(raw.has_value()) << f.path;
    auto source = read_file(f.source);
    ASSERT_TRUE(source.has_value()) << f.source;
    EXPECT_EQ(*raw, *source) << f.path;
    EXPECT_EQ(find_asset_exact(set, f.path), &f);
  }
}

TEST(Assets, DamagedStreamIsRefused) {
  const EmbeddedFile bad{"/x.js", "\xff\xff\xff\xff", 4, 10, ""};
  EXPECT_FALSE(decompress_asset(bad).has_value());
}

TEST(Assets, MimeByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-abcd1234.js", "text/javascript"},
      {"/assets/pdf.worker.min-abcd1234.mjs", "text/javascript"},
      {"/assets/index-abcd1234.css", "text/css"},
      {"/assets/auth-bg-abcd1234.webp", "image/webp"},
      {"/assets/logo.SVG", "image/svg+xml"},
      {"/assets/font.woff2", "font/woff2"},
      {"/manifest.json", "application/json"},
      {"/assets/blob", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.path), c.mime) << c.path;
}

// Pictures and documents among the page's files are typed as the formats table types them.
TEST(Assets, MediaTypesFromTheFormatsTable) {
  std::size_t typed = 0;
  for (const MediaFormat& f : kMediaFormats) {
    const std::string path = "/assets/x." + std::string(f.extension);
    EXPECT_EQ(asset_mime_type(path), f.mime.empty() ? std::string("application/octet-stream") : std::string(f.mime))
        << path;
    typed += f.mime.empty() ? 0 : 1;
  }
  // Guards against a formats table without MIME types, which would pass the loop on the
  // octet-stream fallback alone.
  EXPECT_GT(typed, 0u);
  EXPECT_EQ(asset_mime_type("/assets/LOGO.PNG"), "image/png");
  EXPECT_EQ(asset_mime_type("/assets/photo.bmp"), "image/bmp");
}

}  // namespace
}  // namespace qv
