// The encoders' rules, checked against the reference command-line tools and by reading the bytes back.
#include <gtest/gtest.h>
#include <png.h>

#include "engine/codecs/codecs.h"
#include "unit/codecs_test_util.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::gradient;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

TEST(CodecsJpegEncode, ByteIdenticalToCjpegBaseline444) {
  TempDir dir;
  const DecodedImage img = gradient(97, 61);
  write_all(dir / "in.ppm", testing::to_ppm(img));
  for (int q : {1, 50, 75, 100}) {
    SCOPED_TRACE(q);
    auto ours = encode_image_bytes(img, ImageFormat::JPEG, static_cast<std::uint8_t>(q));
    ASSERT_TRUE(ours) << ours.error();
    const std::string ref_path = (dir / ("ref" + std::to_string(q) + ".jpg")).string();
    std::string err;
    ASSERT_TRUE(testing::run_tool({"cjpeg", "-quality", std::to_string(q), "-sample", "1x1", "-baseline",
                                   "-outfile", ref_path, (dir / "in.ppm").string()},
                                  &err))
        << err;
    EXPECT_TRUE(*ours == read_all(ref_path)) << "differs from cjpeg at quality " << q;
  }
}

TEST(CodecsJpegEncode, QualityOutsideRangeIsClampedAndOtherTypesBecomeRgb) {
  const DecodedImage rgb = gradient(40, 30);
  auto q0 = encode_image_bytes(rgb, ImageFormat::JPEG, 0);
  auto q1 = encode_image_bytes(rgb, ImageFormat::JPEG, 1);
  auto q200 = encode_image_bytes(rgb, ImageFormat::JPEG, 200);
  auto q100 = encode_image_bytes(rgb, ImageFormat::JPEG, 100);
  ASSERT_TRUE(q0 && q1 && q200 && q100);
  EXPECT_EQ(*q0, *q1);
  EXPECT_EQ(*q200, *q100);

  // RGBA loses its alpha (no blending): the same bytes as the RGB pixels alone.
  const DecodedImage rgba = gradient(40, 30, ColorType::RGBA8);
  auto a = encode_image_bytes(rgba, ImageFormat::JPEG, 80);
  auto b = encode_image_bytes(to_rgb8(rgba), ImageFormat::JPEG, 80);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto back = decode_image(*a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->color, ColorType::RGB8);
  for (ColorType c : {ColorType::L8, ColorType::LA8, ColorType::L16, ColorType::RGB16, ColorType::RGBA16}) {
    auto e = encode_image_bytes(gradient(16, 9, c), ImageFormat::JPEG, 75);
    ASSERT_TRUE(e) << e.error();
    auto d = decode_image(*e);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 16u);
    EXPECT_EQ(d->color, ColorType::RGB8);
  }
}

}  // namespace
}  // namespace qv
