// The JPEG encode made beside its decode: the same pixels and the same bytes as decoding first and
// encoding after, for every kind of JPEG source, and none where the rows are not the final pixels.
#include "engine/pipeline/jpeg_beside_decode.h"

#include <gtest/gtest.h>
#include <stdio.h>  // before jpeglib.h, which needs FILE

#include <jpeglib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/codecs/jpeg.h"
#include "engine/pipeline/compress_file.h"
#include "engine/resize/resize.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/photos.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

// Compares a JPEG encode made while its source is being decoded with the plain sequence of
// decode_image and then encode_image_bytes. The helpers build awkward sources: marker segments to
// splice into a finished JPEG, and a CMYK picture. The first test runs each source at three
// qualities and expects equal pixels, errors and bytes, or no encode where the case rules it out.
// The second goes through compress_file and compares the file on disk, once at the source's size
// and once halved.
std::string marker(unsigned code, const std::string& payload) {
  // A segment's length counts its own two bytes but not the marker, and is written high byte
  // first: the 32-byte EXIF payload below gives 34, stored as 00 22. A payload over 65533 bytes
  // would not fit the field.
  const std::size_t len = payload.size() + 2;
  return std::string("\xFF", 1) + static_cast<char>(code) + static_cast<char>(len >> 8) + static_cast<char>(len & 255) +
         payload;
}

// An EXIF block saying `orientation`, little-endian.
std::string exif_orientation(int orientation) {
  // The TIFF header, whose last four bytes say that the directory starts at offset 8. The explicit
  // length is needed because the literal holds zero bytes, where a plain string constructor would
  // stop.
  std::string t("II*\0\x08\0\0\0", 8);
  auto put16 = [&](unsigned v) { t += static_cast<char>(v & 255), t += static_cast<char>(v >> 8); };
  // One directory entry: the orientation tag, type 3 for a 16-bit value, and a 32-bit count of 1
  // written low half first.
  put16(1), put16(0x0112), put16(3), put16(1), put16(0);
  // The value fills the low half of a four-byte field; the last two zeros are the 32-bit offset
  // saying no directory follows.
  put16(static_cast<unsigned>(orientation)), put16(0), put16(0), put16(0);
  return marker(0xE1, std::string("Exif\0\0", 6) + t);
}

// CMYK samples through libjpeg itself, with the Adobe marker its CMYK writer adds.
std::string encoded_cmyk_jpeg(std::uint32_t w, std::uint32_t h) {
  std::vector<unsigned char> px(std::size_t{w} * h * 4);
  // Each channel climbs at its own rate down the picture, so swapped channels would show. Values
  // wrap at 256: in a 70 by 45 picture the last sample is 207 + 176 = 383, stored as 127.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned k = 0; k < 4; ++k)
        px[(std::size_t{y} * w + x) * 4 + k] = static_cast<unsigned char>(x * 3 + y * (k + 1));
  return testing::jpeg_bytes(px, static_cast<int>(w), static_cast<int>(h), 4, 90);
}

TEST(JpegBesideDecode, SamePixelsAndBytesAsDecodingThenEncoding) {
  // Sides that are no multiple of the blocks, and far more rows than the decoder may be ahead.
  const DecodedImage photo = testing::generated_photo(testing::PhotoKind::Gradient, 333, 517);
  auto halved = encode_jpeg_samples(photo.data.data(), photo.width, photo.height, 3, 88, JpegChroma::Halved);
  auto full = encode_jpeg_samples(photo.data.data(), photo.width, photo.height, 3, 95, JpegChroma::Full);
  // Takes the middle sample of each RGB triple as the grey level.
  std::vector<std::uint8_t> grey_samples(std::size_t{photo.width} * photo.height);
  for (std::size_t i = 0; i < grey_samples.size(); ++i) grey_samples[i] = photo.data[i * 3 + 1];
  auto grey = encode_jpeg_samples(grey_samples.data(), photo.width, photo.height, 1, 90, JpegChroma::Full);
  // Only the photo's first three samples are read; the single row is both the first and the last.
  auto one = encode_jpeg_samples(photo.data.data(), 1, 1, 3, 90, JpegChroma::Full);
  ASSERT_TRUE(halved && full && grey && one);
  // The 14-byte head is the ICC name with its zero, then chunk 1 of 1. The filler is no real
  // profile, yet the encode must still be withheld.
  const std::string icc = marker(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(200, 'x'));

  struct Case {
    const char* name;
    std::string bytes;
    StreamEnd end;
    bool beside;  // an encode made beside the decode
  };
  // Segments are spliced in after the two-byte start marker. The same cut file, three fifths of
  // its length, appears under both stream ends: Tolerated must still give an encode, Required must
  // give none.
  const std::vector<Case> cases = {
      {"4:2:0", *halved, StreamEnd::Tolerated, true},
      {"4:4:4", *full, StreamEnd::Tolerated, true},
      {"one pixel", *one, StreamEnd::Tolerated, true},
      {"CMYK", encoded_cmyk_jpeg(70, 45), StreamEnd::Tolerated, true},
      {"a damaged tail, blacked out", halved->substr(0, halved->size() * 3 / 5), StreamEnd::Tolerated, true},
      {"a tail that must be there", halved->substr(0, halved->size() * 3 / 5), StreamEnd::Required, false},
      {"grey", *grey, StreamEnd::Tolerated, false},
      {"turned", halved->substr(0, 2) + exif_orientation(6) + halved->substr(2), StreamEnd::Tolerated, false},
      {"upright EXIF", halved->substr(0, 2) + exif_orientation(1) + halved->substr(2), StreamEnd::Tolerated, true},
      {"a colour profile", halved->substr(0, 2) + icc + halved->substr(2), StreamEnd::Tolerated, false},
      {"no image", halved->substr(0, 40), StreamEnd::Tolerated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int quality : {1, 75, 100}) {
      auto both = decode_jpeg_beside_encode(c.bytes, c.end, static_cast<std::uint8_t>(quality));
      // The outer optional must be filled even when decoding fails or no encode is made; those
      // outcomes are carried by the decoded and encoded members inside it.
      ASSERT_TRUE(both.has_value());
      auto alone = decode_image(c.bytes, "jpg", c.end);
      ASSERT_EQ(both->decoded.ok(), alone.ok());
      EXPECT_EQ(both->encoded.has_value(), c.beside);
      if (!alone.ok()) {
        EXPECT_EQ(both->decoded.error(), alone.error());
        continue;
      }
      EXPECT_EQ(both->decoded->width, alone->width);
      EXPECT_EQ(both->decoded->height, alone->height);
      EXPECT_EQ(both->decoded->color, alone->color);
      // The copy gives both sides the same vector type for the comparison.
      EXPECT_TRUE(both->decoded->data == std::vector<std::uint8_t>(alone->data.begin(), alone->data.end()));
      if (!both->encoded) continue;
      auto encoded = encode_image_bytes(*alone, ImageFormat::JPEG, static_cast<std::uint8_t>(quality));
      ASSERT_TRUE(encoded.ok() && both->encoded->ok());
      // The first star opens the optional, the second the result. Comparing inside EXPECT_TRUE
      // keeps a failure from printing two whole JPEGs.
      EXPECT_TRUE(**both->encoded == *encoded) << quality;
    }
  }
}

// Through compress_file: what is written is the encode of the decoded (and, if asked, resized)
// pixels, whichever way it was made.
TEST(JpegBesideDecode, CompressFileWritesTheSequentialBytes) {
  testing::TempDir t;
  const DecodedImage photo = testing::generated_photo(testing::PhotoKind::Gradient, 640, 480);
  auto src = encode_jpeg_samples(photo.data.data(), photo.width, photo.height, 3, 95, JpegChroma::Halved);
  ASSERT_TRUE(src.ok());
  const std::filesystem::path in = t / "photo.jpg";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // compress_file opens it.
  std::ofstream(in, std::ios::binary) << *src;
  // JPEG is lossy, so the expected pixels must come from the decoded source and not from the
  // generated photo.
  auto decoded = decode_image(*src, "jpg");
  ASSERT_TRUE(decoded.ok());
  struct Case {
    const char* name;
    json options;
    DecodedImage pixels;
  };
  // Fifty percent of 640 by 480 is 320 by 240, so the second case expects the encode of the
  // resized pixels, not of the rows as they were decoded.
  const std::vector<Case> cases = {
      {"as it is", json{{"outputFormat", "jpeg"}, {"quality", 60}}, *decoded},
      {"halved", json{{"outputFormat", "jpeg"}, {"quality", 60}, {"resizeMode", "percent"}, {"resizePercent", 50}},
       resize_image(*decoded, 320, 240)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        compress_file(in.string(), in.filename().string(), (t / c.name).string(), read_compression_options(c.options));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(r->skipped);
    // The quality must match the 60 in both option sets, or the bytes would differ.
    auto expected = encode_image_bytes(c.pixels, ImageFormat::JPEG, 60);
    ASSERT_TRUE(expected.ok());
    std::ifstream f(r->compressed_file_path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(written == *expected);
  }
}

}  // namespace
}  // namespace qv
