// Encode then decode across formats and colour types; decoding of sources made by other tools.
#include <gtest/gtest.h>

#include "engine/codecs/codecs.h"
#include "unit/codecs_test_util.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::gradient;
using testing::max_diff;

struct RoundTrip {
  ImageFormat format;
  ColorType in;
  ColorType out;  // colour type read back
  int tolerance;  // per 8-bit sample; -1 only checks the size
};

class CodecsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodecsRoundTrip, KeepsSizeTypeAndPixels) {
  const RoundTrip c = GetParam();
  const DecodedImage img = gradient(37, 23, c.in);
  // Quality 100 keeps PNG lossless (no palette).
  auto bytes = encode_image_bytes(img, c.format, 100);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode_image(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 23u);
  EXPECT_EQ(back->color, c.out);
  auto header = read_image_header(*bytes);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->width, 37u);
  EXPECT_EQ(header->height, 23u);
  EXPECT_EQ(header->frames, 1u);
  if (c.tolerance < 0) return;
  DecodedImage expect = img;
  if (c.out == ColorType::RGB8) expect = to_rgb8(img);
  else if (c.out == ColorType::RGBA8) expect = to_rgba8(img);
  else if (c.out == ColorType::L8) expect = to_l8(img);
  EXPECT_LE(max_diff(*back, expect), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CodecsRoundTrip,
    ::testing::Values(
        RoundTrip{ImageFormat::PNG, ColorType::L8, ColorType::L8, 0},
        RoundTrip{ImageFormat::PNG, ColorType::LA8, ColorType::LA8, 0},
        RoundTrip{ImageFormat::PNG, ColorType::RGB8, ColorType::RGB8, 0},
        RoundTrip{ImageFormat::PNG, ColorType::RGBA8, ColorType::RGBA8, 0},
        RoundTrip{ImageFormat::PNG, ColorType::L16, ColorType::L16, 0},
        RoundTrip{ImageFormat::PNG, ColorType::LA16, ColorType::LA16, 0},
        RoundTrip{ImageFormat::PNG, ColorType::RGB16, ColorType::RGB16, 0},
        RoundTrip{ImageFormat::PNG, ColorType::RGBA16, ColorType::RGBA16, 0},
        RoundTrip{ImageFormat::JPEG, ColorType::RGB8, ColorType::RGB8, 40},
        RoundTrip{ImageFormat::JPEG, ColorType::L8, ColorType::RGB8, 40}));

}  // namespace
}  // namespace qv
