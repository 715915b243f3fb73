/*
 * Follows a thumbnail request from its address to its answer: the ask is split off the address,
 * the file is decoded (a JPEG at a reduced scale), shrunk, encoded again and kept in a cache.
 * open_thumbnail_answer ends in one of three ways: a small picture, the whole file with an open
 * descriptor that the test has to close, or a 404 with neither. The cache belongs to the caller
 * and is passed to each call, which lets a test ask twice and see what was kept.
 */
#include "media_server/media_thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/codecs/codecs.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

// A picture with detail everywhere (a smooth one would compress to nothing and hide the sizes).
DecodedImage pattern(std::uint32_t w, std::uint32_t h, ColorType color) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = color;
  const unsigned ch = channels_of(color);
  // The width is widened to size_t before multiplying, so the product is not computed in 32 bits,
  // where a large picture could overflow.
  img.data.resize(std::size_t{w} * h * ch);
  // Colour channels mix position and channel into a value that changes from pixel to pixel. The
  // fourth channel is 0 in the left half and 255 in the right, so a picture with alpha has both
  // fully clear and fully opaque parts.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < ch; ++c)
        img.data[(std::size_t{y} * w + x) * ch + c] =
            c == 3 ? std::uint8_t(x < w / 2 ? 0 : 255) : std::uint8_t((x * 7 + y * 13 + c * 50 + (x ^ y)) & 0xff);
  return img;
}

using qv::testing::write;

// The path goes in without percent-encoding. A space survives that, but a file name holding
// something like "%20" would be decoded into another name.
std::string uri_of(const std::filesystem::path& p) { return "media://localhost" + p.string(); }

// The width and height of a picture as it decodes (0 x 0 when it does not).
std::pair<std::uint32_t, std::uint32_t> dimensions_of(const std::string& bytes, const char* ext) {
  // A failed decode becomes 0 x 0, so it shows up as a wrong size in the comparison and no empty
  // result is dereferenced.
  auto img = decode_image(bytes, ext);
  return img ? std::pair{img->width, img->height} : std::pair{0u, 0u};
}

// Only a final "?thumbnail=" followed by plain digits is an ask, and only that ending is cut off.
// A number outside the limits is clamped: 3 becomes the smallest side and 99999 the largest. A
// seven-digit number is no ask at all.
TEST(MediaThumbnail, ReadsTheAskAtTheEndOfTheAddressOnly) {
  struct Case {
    const char* uri;
    const char* file;  // nullptr: no ask
    std::uint32_t side;
  };
  const Case cases[] = {
      {"media://localhost/home/a.jpg?thumbnail=256", "media://localhost/home/a.jpg", 256},
      {"media://localhost/home/a?b.jpg?thumbnail=64", "media://localhost/home/a?b.jpg", 64},  // a "?" in the name
      {"media://localhost/a.jpg?thumbnail=3", "media://localhost/a.jpg", kThumbnailMinSide},
      {"media://localhost/a.jpg?thumbnail=99999", "media://localhost/a.jpg", kThumbnailMaxSide},
      {"media://localhost/a.jpg", nullptr, 0},
      {"media://localhost/a.jpg?thumbnail=", nullptr, 0},
      {"media://localhost/a.jpg?thumbnail=12px", nullptr, 0},
      {"media://localhost/a.jpg?thumbnail=-5", nullptr, 0},
      {"media://localhost/a.jpg?thumbnail=1234567", nullptr, 0},
      {"media://localhost/a%3Fthumbnail%3D64.jpg", nullptr, 0},  // encoded: part of the name
  };
  for (const auto& c : cases) {
    auto ask = parse_thumbnail_ask(c.uri);
    // Rows without a file end here, since the comparisons below need both an ask and an expected
    // address.
    if (!c.file) {
      EXPECT_FALSE(ask) << c.uri;
      continue;
    }
    ASSERT_TRUE(ask) << c.uri;
    EXPECT_EQ(ask->uri, c.file);
    EXPECT_EQ(ask->side, c.side) << c.uri;
  }
}

TEST(MediaThumbnail, JpegPreviewDecodeUsesTheSmallestScaleThatCovers) {
  auto jpeg = encode_image_bytes(pattern(2400, 1600, ColorType::RGB8), ImageFormat::JPEG, 90);
  ASSERT_TRUE(jpeg);
  struct Case {
    std::uint32_t fit, width, height;
  };
  // 1/8 gives 300 x 200, 1/4 600 x 400, 1/2 1200 x 800; the whole image when no scale covers.
  const Case cases[] = {{256, 300, 200}, {300, 300, 200}, {301, 600, 400}, {1024, 1200, 800}, {2000, 2400, 1600}};
  // The longer side decides. A fit of 300 is just covered by the 300 x 200 decode, while 301 is
  // one pixel too much and moves up to 600 x 400.
  for (const auto& c : cases) {
    auto img = decode_image_for_preview(*jpeg, "jpg", c.fit);
    ASSERT_TRUE(img) << c.fit;
    EXPECT_EQ(img->width, c.width) << c.fit;
    EXPECT_EQ(img->height, c.height) << c.fit;
  }
}

TEST(MediaThumbnail, AnswersASmallPictureOfALargePhoto) {
  testing::TempDir dir;
  const auto photo = dir / "big photo.jpg";
  auto jpeg = encode_image_bytes(pattern(3000, 2000, ColorType::RGB8), ImageFormat::JPEG, 92);
  ASSERT_TRUE(jpeg);
  write(photo, *jpeg);
  ThumbnailCache cache(8u << 20);
  // The side limits the longer edge and the other follows in proportion: 2000 * 384 / 3000 = 256.
  auto a = open_thumbnail_answer({uri_of(photo), 384}, cache);
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.whole);
  EXPECT_EQ(a.picture.mime, "image/jpeg");
  EXPECT_EQ(dimensions_of(a.picture.bytes, "jpg"), std::pair(384u, 256u));
  EXPECT_LT(a.picture.bytes.size() * 10, jpeg->size());

  // Asked again: the kept picture. The file changed: a new one.
  const std::size_t kept = cache.bytes();
  EXPECT_EQ(open_thumbnail_answer({uri_of(photo), 384}, cache).picture.bytes, a.picture.bytes);
  EXPECT_EQ(cache.bytes(), kept);
  // The new photo has the same path and is asked for at the same side, so a cache that went by
  // these two alone would return the old 384 x 256 picture. This one is upright, so its height
  // becomes 384 and its width 192.
  auto other = encode_image_bytes(pattern(900, 1800, ColorType::RGB8), ImageFormat::JPEG, 92);
  write(photo, *other);
  auto b = open_thumbnail_answer({uri_of(photo), 384}, cache);
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(dimensions_of(b.picture.bytes, "jpg"), std::pair(192u, 384u));
}

TEST(MediaThumbnail, KeepsAlphaAndServesWhatItCannotShrinkWhole) {
  testing::TempDir dir;
  const auto png = dir / "logo.png";
  auto bytes = encode_image_bytes(pattern(800, 400, ColorType::RGBA8), ImageFormat::PNG, 100);
  ASSERT_TRUE(bytes);
  write(png, *bytes);
  ThumbnailCache cache(8u << 20);
  // JPEG has no alpha channel, so a picture with transparency has to come back as a PNG. 800 x 400
  // at side 200 gives 200 x 100.
  auto a = open_thumbnail_answer({uri_of(png), 200}, cache);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.picture.mime, "image/png");
  auto shown = decode_image(a.picture.bytes, "png");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 200u);
  EXPECT_EQ(shown->height, 100u);
  EXPECT_TRUE(has_alpha(shown->color));

  // A GIF (it may move) and a file the decoders refuse: the file itself, with its own head.
  const auto gif = dir / "moving.gif";
  write(gif, "GIF89a not really");
  const auto broken = dir / "broken.jpg";
  write(broken, "not a jpeg at all");
  for (const auto& p : {gif, broken}) {
    auto w = open_thumbnail_answer({uri_of(p), 200}, cache);
    ASSERT_TRUE(w.whole) << p;
    EXPECT_GE(w.whole->fd, 0);
    EXPECT_EQ(w.whole->head.status, 200);
    EXPECT_EQ(w.whole->head.length, std::filesystem::file_size(p));
    ::close(w.whole->fd);
  }

  // Refused as the scheme refuses it: no picture and no file.
  const auto text = dir / "notes.txt";
  write(text, "hello");
  for (const auto& p : {text, dir / "missing.jpg"}) {
    auto r = open_thumbnail_answer({uri_of(p), 200}, cache);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_FALSE(r.whole) << p;
  }
}

// Only the picture bytes count towards the budget: two entries make 8 of 10, a third would make
// 12, so the first one goes and 8 remain.
TEST(MediaThumbnail, CacheDropsTheOldestPastItsBudget) {
  ThumbnailCache cache(10);
  cache.put("a", {"1234", "image/jpeg"});
  cache.put("b", {"5678", "image/jpeg"});
  cache.put("c", {"90ab", "image/jpeg"});
  EXPECT_FALSE(cache.get("a"));
  EXPECT_TRUE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  EXPECT_EQ(cache.bytes(), 8u);
  cache.put("huge", {std::string(11, 'x'), "image/jpeg"});  // larger than the budget: never kept
  EXPECT_FALSE(cache.get("huge"));
  // Turning the oversized picture away must not push out the entries already kept.
  EXPECT_EQ(cache.bytes(), 8u);
}

}  // namespace
}  // namespace qv
