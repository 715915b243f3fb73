// Encode then decode across formats and colour types; decoding of sources made by other tools.
#include <gtest/gtest.h>

#include "engine/codecs/codecs.h"
#include "engine/media_kind.h"
#include "unit/codecs_test_util.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::color_type_name;
using testing::gradient;
using testing::max_diff;

// One row of the table below: an image of type in is encoded to format, decoded again and must
// come back as type out. The two types differ where the format cannot hold the input.
struct RoundTrip {
  ImageFormat format;
  ColorType in;
  ColorType out;  // colour type read back
  int tolerance;  // largest difference per sample (lossless) or mean difference (JPEG, WebP); -1: size only
};

// Averages the absolute difference over the bytes: {10, 20} against {13, 19} gives (3 + 1) / 2 =
// 2. Different sizes or empty data return 1e9, which exceeds every tolerance and also avoids a
// division by zero. It works byte by byte, so it suits 8-bit samples only, which is what JPEG and
// WebP decode to.
double mean_diff(const DecodedImage& a, const DecodedImage& b) {
  if (a.data.size() != b.data.size() || a.data.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) sum += std::abs(int(a.data[i]) - int(b.data[i]));
  return sum / a.data.size();
}

// The parameterised cases run under the name Formats/CodecsRoundTrip, so the plain tests below can
// use the same suite name without sharing this fixture.
class CodecsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodecsRoundTrip, KeepsSizeTypeAndPixels) {
  const RoundTrip c = GetParam();
  // The odd width makes row padding matter: a 24-bit BMP row is 37 * 3 = 111 bytes, padded to 112.
  const DecodedImage img = gradient(37, 23, c.in);
  // Quality 100 keeps PNG lossless (no palette).
  auto bytes = encode_image_bytes(img, c.format, 100);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode_image(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 23u);
  EXPECT_EQ(back->color, c.out);
  // The header reader must agree with the full decode on the same bytes, as callers may ask for
  // the size without decoding.
  auto header = read_image_header(*bytes);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->width, 37u);
  EXPECT_EQ(header->height, 23u);
  EXPECT_EQ(header->frames, 1u);
  // GIF rows stop here, after the size, type and header checks, because its palette changes the
  // colours. They have a test of their own below.
  if (c.tolerance < 0) return;
  DecodedImage expect = img;
  // The expected image goes through the same loss as the format. JPEG blends alpha on white, while
  // other RGB8 results take the plain conversion. Types with no branch here, such as RGB16 or LA8,
  // are compared with the input itself.
  if (c.out == ColorType::RGB8) expect = c.format == ImageFormat::JPEG ? testing::on_white_rgb8(img) : to_rgb8(img);
  else if (c.out == ColorType::RGBA8) expect = to_rgba8(img);
  else if (c.out == ColorType::L8) expect = to_l8(img);
  // Lossy formats may miss single samples by a lot, so their mean is limited; the lossless ones
  // are judged by their worst sample.
  if (c.format == ImageFormat::JPEG || c.format == ImageFormat::WebP) {
    EXPECT_LE(mean_diff(*back, expect), c.tolerance);
  } else {
    EXPECT_LE(max_diff(*back, expect), c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecsRoundTrip,
                         ::testing::Values(RoundTrip{ImageFormat::PNG, ColorType::L8, ColorType::L8, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::LA8, ColorType::LA8, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::RGB8, ColorType::RGB8, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::RGBA8, ColorType::RGBA8, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::L16, ColorType::L16, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::LA16, ColorType::LA16, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::RGB16, ColorType::RGB16, 0},
                                           RoundTrip{ImageFormat::PNG, ColorType::RGBA16, ColorType::RGBA16, 0},
                                           RoundTrip{ImageFormat::JPEG, ColorType::RGB8, ColorType::RGB8, 3},
                                           RoundTrip{ImageFormat::JPEG, ColorType::L8, ColorType::RGB8, 3},
                                           RoundTrip{ImageFormat::JPEG, ColorType::RGBA16, ColorType::RGB8, 3},
                                           RoundTrip{ImageFormat::WebP, ColorType::RGB8, ColorType::RGB8, 12},
                                           RoundTrip{ImageFormat::WebP, ColorType::RGBA8, ColorType::RGBA8, 12},
                                           RoundTrip{ImageFormat::WebP, ColorType::L16, ColorType::RGB8, 12},
                                           RoundTrip{ImageFormat::TIFF, ColorType::L8, ColorType::L8, 0},
                                           RoundTrip{ImageFormat::TIFF, ColorType::RGB16, ColorType::RGB16, 0},
                                           RoundTrip{ImageFormat::TIFF, ColorType::RGBA8, ColorType::RGBA8, 0},
                                           RoundTrip{ImageFormat::TIFF, ColorType::LA16, ColorType::RGBA8, 0},
                                           RoundTrip{ImageFormat::BMP, ColorType::L8, ColorType::RGB8, 0},
                                           RoundTrip{ImageFormat::BMP, ColorType::RGB8, ColorType::RGB8, 0},
                                           RoundTrip{ImageFormat::BMP, ColorType::RGBA8, ColorType::RGBA8, 0},
                                           RoundTrip{ImageFormat::BMP, ColorType::RGB16, ColorType::RGB8, 0},
                                           RoundTrip{ImageFormat::ICO, ColorType::RGB8, ColorType::RGBA8, 0},
                                           RoundTrip{ImageFormat::ICO, ColorType::LA8, ColorType::RGBA8, 0},
                                           RoundTrip{ImageFormat::GIF, ColorType::RGB8, ColorType::RGBA8, -1},
                                           RoundTrip{ImageFormat::GIF, ColorType::RGBA8, ColorType::RGBA8, -1}),
                         [](const ::testing::TestParamInfo<RoundTrip>& p) {
                           // gtest needs a unique name for each case. Format and both types are
                           // enough as long as no two rows share all three.
                           const RoundTrip& c = p.param;
                           return testing::test_name(std::string(extension_for_format(c.format)) + "_" +
                                                     color_type_name(c.in) + "_to_" + color_type_name(c.out));
                         });

TEST(CodecsRoundTrip, GifKeepsFullTransparencyAndApproximatesColours) {
  DecodedImage img = to_rgba8(gradient(40, 20));
  // At 40 pixels wide, i % 40 is the column, so the left quarter is transparent.
  for (std::size_t i = 0; i < img.data.size() / 4; ++i) img.data[i * 4 + 3] = (i % 40) < 10 ? 0 : 255;
  auto bytes = encode_image_bytes(img, ImageFormat::GIF, 80);
  ASSERT_TRUE(bytes);
  auto back = decode_image(*bytes);
  ASSERT_TRUE(back);
  double err = 0;
  for (std::size_t i = 0; i < img.data.size() / 4; ++i) {
    // GIF marks transparency with one palette index, so alpha is either 0 or 255 and must survive
    // exactly.
    ASSERT_EQ(back->data[i * 4 + 3], img.data[i * 4 + 3]) << i;
    // The colour under a transparent pixel is invisible and not compared.
    if (img.data[i * 4 + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) err += std::abs(int(back->data[i * 4 + c]) - int(img.data[i * 4 + c]));
  }
  // The divisor counts all 40 * 20 * 3 = 2400 samples, skipped ones included. The total may
  // therefore reach 28800, which is 16 for each of the 1800 opaque samples.
  EXPECT_LT(err / (img.data.size() / 4 * 3), 12.0);
}

TEST(CodecsRoundTrip, IcoOfLargeImagesWritesZeroSides) {
  auto bytes = encode_image_bytes(gradient(300, 256, ColorType::RGBA8), ImageFormat::ICO, 80);
  ASSERT_TRUE(bytes);
  // Bytes 6 and 7 follow the 6-byte file header and hold the first entry's width and height. One
  // byte cannot hold 256 or more, so 0 is written, and the reader must take the true 300x256 from
  // the image inside.
  EXPECT_EQ((*bytes)[6], 0);
  EXPECT_EQ((*bytes)[7], 0);
  auto h = read_image_header(*bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 300u);
  EXPECT_EQ(h->height, 256u);
}

// BMP and ICO files written by another program, in the layouts our reader must understand.
TEST(CodecsRoundTrip, ReadsBmpAndIcoVariantsOfAnotherWriter) {
  if (!testing::have_tool("convert")) GTEST_SKIP() << "convert is not installed";
  testing::TempDir dir;
  const auto src = dir / "src.png";
  {
    // Few colours, so palette layouts stay exact.
    DecodedImage img = gradient(37, 21);
    // Keeps the top two bits, so each channel is 0, 64, 128 or 192 and there are at most 4 * 4 * 4
    // = 64 colours, which fit an 8-bit palette without loss.
    for (auto& v : img.data) v = static_cast<std::uint8_t>(v & 0xC0);
    // Quality 100 avoids our own palette path, so convert starts from the exact pixels.
    auto png = encode_image_bytes(img, ImageFormat::PNG, 100);
    ASSERT_TRUE(png);
    testing::write_all(src, *png);
  }
  auto reference = decode_image_file(src);
  ASSERT_TRUE(reference);
  struct Variant {
    std::vector<std::string> args;
    const char* out;
    int tolerance;
  };
  // Tolerance 0 marks layouts that keep every colour. RGB565 stores 5 bits for red and blue, in
  // steps of about 8. The 4-bit palette is cut to 16 colours, and 255 accepts any difference, so
  // that row checks only decoding and size.
  const std::vector<Variant> variants = {
      {{"-type", "TrueColor"}, "BMP3:t24.bmp", 0},
      {{"-type", "Palette"}, "BMP3:p8.bmp", 0},
      {{"-type", "Palette", "-compress", "RLE"}, "BMP3:rle8.bmp", 0},
      {{"-colors", "16", "-type", "Palette"}, "BMP3:p4.bmp", 255},
      {{"-type", "TrueColor"}, "BMP2:core.bmp", 0},
      {{"-define", "bmp:subtype=RGB565"}, "BMP:r565.bmp", 8},
      {{"-type", "TrueColorAlpha"}, "BMP:a32.bmp", 0},
      {{"-define", "icon:auto-resize=16,32"}, "ICO:multi.ico", 255},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.out);
    std::vector<std::string> argv{"convert", src.string()};
    argv.insert(argv.end(), v.args.begin(), v.args.end());
    const std::string target = v.out;
    const auto colon = target.find(':');
    // The prefix before the colon tells convert which format to write, so the directory goes after
    // it: "BMP3:t24.bmp" becomes "BMP3:", the directory and then t24.bmp.
    argv.push_back(target.substr(0, colon + 1) + (dir / target.substr(colon + 1)).string());
    std::string err;
    if (!testing::run_tool(argv, &err)) {
      ADD_FAILURE() << "convert failed: " << err;
      // A variant that convert cannot write fails the test, but the remaining ones still run.
      continue;
    }
    auto img = decode_image_file(dir / target.substr(colon + 1));
    ASSERT_TRUE(img) << img.error();
    // The icon was resized to 16 and 32 pixels, so it cannot be compared with the 37x21 source,
    // and only the choice of entry is checked.
    if (target.rfind("ICO", 0) == 0) {
      EXPECT_EQ(img->width, 32u);  // the largest entry
      EXPECT_EQ(img->height, 32u);
      continue;
    }
    ASSERT_EQ(img->width, 37u);
    ASSERT_EQ(img->height, 21u);
    // Both sides are brought to RGB8 first, since a layout with alpha may decode to another type
    // than the reference.
    EXPECT_LE(testing::max_diff(to_rgb8(*img), to_rgb8(*reference)), v.tolerance);
  }
}

}  // namespace
}  // namespace qv
