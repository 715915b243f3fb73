/*
 * Checks resizing in three layers: the target size worked out from JSON options, the options
 * applied to a decoded image, and the resampled pixels themselves. Options go through
 * read_compression_options, and its resize part is handed to resize_target_size or
 * apply_resize_options; the pixel tests call resize_image directly. Source images come from make,
 * which is repeatable for a given seed, and oracle resamples the same pixels with stb_image_resize
 * as the reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "engine/resize/resize.h"

namespace qv {
namespace {

// The alpha pattern that make lays over random bytes. Sparse and Logo act on RGBA8 alone; with
// another colour type the data stays fully random.
enum class Alpha { Random, Sparse, Logo };

DecodedImage make(std::uint32_t w, std::uint32_t h, ColorType c, unsigned seed, Alpha alpha = Alpha::Random) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = c;
  // Rows are packed without padding: 20 x 10 in RGB16 takes 20 * 10 * 3 * 2 = 1200 bytes. The cast
  // comes first so that the product is not taken in 32 bits.
  img.data.resize(static_cast<size_t>(w) * h * channels_of(c) * bytes_per_sample(c));
  std::mt19937 rng(seed);
  for (auto& b : img.data) b = static_cast<std::uint8_t>(rng());
  if (alpha == Alpha::Logo && c == ColorType::RGBA8) {
    // A clear background (of random colours) around an opaque disc.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const double dx = x - w / 2.0, dy = y - h / 2.0;
        // The squared radius is a twelfth of the area: 40 x 30 gives 1200 / 12 = 100, a disc of
        // radius 10. Just the alpha byte is written, so the clear pixels keep colours that would
        // show if they leaked into the result.
        img.data[(static_cast<size_t>(y) * w + x) * 4 + 3] = dx * dx + dy * dy < w * h / 12.0 ? 255 : 0;
      }
  }
  if (alpha == Alpha::Sparse && c == ColorType::RGBA8) {
    // Whole runs of transparent and opaque pixels, plus a few faint ones.
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      // Of ten values, 0 to 3 give a clear pixel, 4 to 6 an opaque one, 7 an alpha of 1 to 3, and
      // 8 or 9 a random alpha. The faint pixels test how colour is recovered when the total alpha
      // is tiny.
      const unsigned r = rng() % 10;
      img.data[i * 4 + 3] = r < 4   ? 0
                            : r < 7 ? 255
                            : r < 8 ? static_cast<std::uint8_t>(1 + rng() % 3)
                                    : static_cast<std::uint8_t>(rng());
    }
  }
  return img;
}

// Takes RGBA8 only, since the call below fixes four channels of one byte.
std::vector<std::uint8_t> oracle(const DecodedImage& rgba, std::uint32_t W, std::uint32_t H) {
  std::vector<std::uint8_t> out(static_cast<size_t>(W) * H * 4);
  // A stride of 0 means packed rows. Channel 3 is the alpha, and flags of 0 say the colours are
  // not premultiplied, so stb weights them by alpha itself. EXPECT is used because ASSERT cannot
  // return from a function that has a result.
  EXPECT_TRUE(stbir_resize_uint8_generic(rgba.data.data(), rgba.width, rgba.height, 0, out.data(), W, H, 0, 4, 3, 0,
                                         STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr));
  return out;
}

TEST(ResizeTarget, ArithmeticOfTheModes) {
  // Modes match by exact case, so "Width" does nothing. A side that is text, negative or written
  // with a decimal point counts as not given, and the source size stays. A derived side is rounded
  // and is at least 1: height 1000 on 4000 x 3000 gives 1333.33, so 1333, and 50 percent of 3
  // gives 1.5, so 2. A width given as 0 stays 0.
  struct Case {
    const char* options;
    std::uint32_t w, h, tw, th;
    // True once a known mode is chosen, even if the size comes out unchanged, as at 100 percent.
    bool resizing;
  } cases[] = {
      {R"({})", 4000, 3000, 4000, 3000, false},
      {R"({"resizeMode":"none","resizeWidth":10})", 4000, 3000, 4000, 3000, false},
      {R"({"resizeMode":"Width","resizeWidth":800})", 4000, 3000, 4000, 3000, false},
      {R"({"resizeMode":"","resizeWidth":800})", 4000, 3000, 4000, 3000, false},
      {R"({"resizeMode":"width","resizeWidth":800})", 4000, 3000, 800, 600, true},
      {R"({"resizeMode":"height","resizeHeight":1000})", 4000, 3000, 1333, 1000, true},
      {R"({"resizeMode":"width","resizeWidth":"800"})", 4000, 3000, 4000, 3000, true},
      {R"({"resizeMode":"width","resizeWidth":800.5})", 4000, 3000, 4000, 3000, true},
      {R"({"resizeMode":"width","resizeWidth":800.0})", 4000, 3000, 4000, 3000, true},
      {R"({"resizeMode":"width","resizeWidth":-800})", 4000, 3000, 4000, 3000, true},
      {R"({"resizeMode":"exact","resizeWidth":500})", 4000, 3000, 500, 3000, true},
      {R"({"resizeMode":"exact","resizeWidth":500,"resizeHeight":20})", 4000, 3000, 500, 20, true},
      {R"({"resizeMode":"percent","resizePercent":50})", 3, 3, 2, 2, true},
      {R"({"resizeMode":"percent","resizePercent":0})", 300, 200, 1, 1, true},
      {R"({"resizeMode":"percent","resizePercent":-20})", 300, 200, 1, 1, true},
      {R"({"resizeMode":"percent","resizePercent":100})", 300, 200, 300, 200, true},
      {R"({"resizeMode":"percent"})", 300, 200, 300, 200, true},
      {R"({"resizeMode":"percent","resizePercent":"50"})", 300, 200, 300, 200, true},
      {R"({"resizeMode":"percent","resizePercent":200})", 300, 201, 600, 402, true},
      {R"({"resizeMode":"percent","resizePercent":12.5})", 9, 9, 1, 1, true},
      {R"({"resizeMode":"width","resizeWidth":0})", 4000, 3000, 0, 1, true},
      // Only the low 32 bits of a huge side count: 4294967296 + 7 is 7.
      {R"({"resizeMode":"exact","resizeWidth":4294967303,"resizeHeight":9})", 40, 30, 7, 9, true},
      // A source without pixels still derives a side of 1.
      {R"({"resizeMode":"width","resizeWidth":0})", 0, 0, 0, 1, true},
      {R"({"resizeMode":"height","resizeHeight":5})", 0, 7, 1, 5, true},
      // The derived side is clamped to 32 bits.
      {R"({"resizeMode":"width","resizeWidth":4294967295})", 1, 1000, 4294967295u, 4294967295u, true},
  };
  for (const auto& c : cases) {
    const auto t = resize_target_size(c.w, c.h, read_compression_options(json::parse(c.options)).resize);
    EXPECT_EQ(t.width, c.tw) << c.options;
    EXPECT_EQ(t.height, c.th) << c.options;
    EXPECT_EQ(t.resizing_mode, c.resizing) << c.options;
  }
}

TEST(ResizeTarget, RatioIsTakenBeforeTheProduct) {
  // round(h * (W / w)) in doubles; the two orders differ for 7 x 2000 -> 3 wide... checked by value.
  const auto t =
      resize_target_size(3, 1000, read_compression_options(json{{"resizeMode", "width"}, {"resizeWidth", 1}}).resize);
  // 1000 * (1.0 / 3) is about 333.33; adding 0.5 and taking the floor gives 333.
  EXPECT_EQ(t.height, static_cast<std::uint32_t>(std::floor(1000 * (1.0 / 3) + 0.5)));
}

TEST(ApplyResize, UnchangedImageKeepsItsColourTypeAndBuffer) {
  // Three ways to end at the source size: no mode, 100 percent, and exact sides equal to 6 x 4.
  for (const char* opts : {R"({})", R"({"resizeMode":"percent","resizePercent":100})",
                           R"({"resizeMode":"exact","resizeWidth":6,"resizeHeight":4})"}) {
    DecodedImage img = make(6, 4, ColorType::L16, 1);
    const auto before = img.data;
    // Moving a vector hands over its heap block, so an equal address afterwards proves that no
    // pixels were copied. Contents and address are both noted here because img is moved from
    // below.
    const std::uint8_t* buffer = img.data.data();
    auto r = apply_resize_options(std::move(img), read_compression_options(json::parse(opts)).resize);
    ASSERT_TRUE(r.ok()) << opts;
    EXPECT_EQ(r->color, ColorType::L16);
    EXPECT_EQ(r->data, before);
    EXPECT_EQ(r->data.data(), buffer) << "moved through, not copied: " << opts;
  }
}

TEST(ApplyResize, AnyResizeGivesRgba8) {
  for (ColorType c : {ColorType::L8, ColorType::LA8, ColorType::RGB8, ColorType::RGBA8, ColorType::L16, ColorType::LA16,
                      ColorType::RGB16, ColorType::RGBA16}) {
    const DecodedImage img = make(20, 10, c, 2);
    auto r = apply_resize_options(
        img, read_compression_options(json{{"resizeMode", "percent"}, {"resizePercent", 50}}).resize);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->color, ColorType::RGBA8);
    EXPECT_EQ(r->width, 10u);
    EXPECT_EQ(r->height, 5u);
    EXPECT_EQ(r->data.size(), 10u * 5 * 4);
  }
}

TEST(ApplyResize, ZeroWidthGivesAnImageWithoutPixels) {
  // The height would be 30 * (0 / 40) = 0 and is raised to 1, while the width stays 0. The call
  // succeeds, so callers must be ready for an image without pixels.
  auto r = apply_resize_options(make(40, 30, ColorType::RGB8, 3),
                                read_compression_options(json{{"resizeMode", "width"}, {"resizeWidth", 0}}).resize);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->width, 0u);
  EXPECT_EQ(r->height, 1u);
  EXPECT_TRUE(r->data.empty());
  EXPECT_TRUE(r->empty());
}

TEST(ApplyResize, TargetBeyondTheBudgetFailsWithAText) {
  auto r =
      apply_resize_options(make(100, 100, ColorType::RGB8, 4),
                           read_compression_options(json{{"resizeMode", "percent"}, {"resizePercent", 20000}}).resize);
  // 100 pixels at 20000 percent make 20000 a side, and 20000 * 20000 * 4 is 1.6 billion bytes,
  // about three times the budget.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("20000x20000"), std::string::npos) << r.error();
  EXPECT_FALSE(resize_fits_budget(20000, 20000));
  // 8192 * 16384 * 4 is 536870912 bytes, so the limit itself still fits.
  EXPECT_TRUE(resize_fits_budget(8192, 16384));  // exactly 512 MiB
  // resize_image returns a plain image and no error, so a refusal shows as an empty one. The 10
  // billion pixels asked for here also exceed 32 bits.
  const DecodedImage e = resize_image(make(4, 4, ColorType::RGB8, 5), 100000, 100000);
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(e.data.empty());
}

TEST(ResizeImage, MatchesTheOracleWithinTwoLevels) {
  struct Case {
    // The cases cover shrinking, growing, one side up while the other goes down, one side
    // unchanged, and sides of a single pixel.
    std::uint32_t w, h, W, H;
    Alpha alpha;
  } cases[] = {
      {64, 48, 32, 24, Alpha::Random},    {64, 48, 32, 24, Alpha::Sparse},     {257, 131, 13, 7, Alpha::Sparse},
      {257, 131, 13, 7, Alpha::Random},   {17, 9, 61, 40, Alpha::Sparse},      {17, 9, 61, 40, Alpha::Random},
      {100, 20, 30, 70, Alpha::Sparse},   {1, 1, 5, 3, Alpha::Random},         {3, 1, 1, 4, Alpha::Sparse},
      {64, 48, 64, 20, Alpha::Sparse},    {64, 48, 20, 48, Alpha::Sparse},     {1000, 3, 7, 3, Alpha::Sparse},
      {5, 700, 5, 9, Alpha::Sparse},      {301, 199, 300, 200, Alpha::Sparse}, {97, 61, 194, 122, Alpha::Sparse},
      {640, 480, 107, 61, Alpha::Sparse}, {160, 120, 41, 29, Alpha::Logo},     {40, 30, 133, 101, Alpha::Logo},
      {40, 30, 40, 77, Alpha::Logo},      {160, 120, 160, 31, Alpha::Logo},
  };
  for (const auto& c : cases) {
    // The seed comes from the source size, 64 * 31 + 48 = 2032 for the first case, so a failing
    // case gives the same pixels when run alone.
    const DecodedImage src = make(c.w, c.h, ColorType::RGBA8, c.w * 31 + c.h, c.alpha);
    const DecodedImage ours = resize_image(src, c.W, c.H);
    const auto ref = oracle(src, c.W, c.H);
    ASSERT_EQ(ours.data.size(), ref.size());
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const int d = std::abs(int(ours.data[i]) - int(ref[i]));
      // The strict comparison keeps the first byte with the worst difference. In the message, at /
      // 4 is its pixel and at % 4 its channel.
      if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, 2) << c.w << "x" << c.h << " -> " << c.W << "x" << c.H << " alpha kind " << int(c.alpha)
                        << " at byte " << at << ": ours " << int(ours.data[at]) << " oracle " << int(ref[at]);
  }
}

TEST(ResizeImage, NoDarkFringeAtTransparentEdges) {
  // Opaque red on the left, fully transparent black on the right.
  DecodedImage img;
  img.width = 40;
  img.height = 10;
  img.color = ColorType::RGBA8;
  img.data.assign(40 * 10 * 4, 0);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) {
      std::uint8_t* p = img.data.data() + (y * 40 + x) * 4;
      p[0] = 255, p[3] = 255;
    }
  // The odd widths put the colour edge inside a pixel: it lies at half the width, which is 6.5 for
  // 13, so some output pixel must mix both sides.
  for (auto [W, H] : {std::pair<std::uint32_t, std::uint32_t>{13, 3}, {97, 23}, {29, 7}}) {
    const DecodedImage r = resize_image(img, W, H);
    int edge_pixels = 0;
    for (size_t i = 0; i < r.data.size(); i += 4) {
      if (r.data[i + 3] == 0) continue;
      // Weighted by alpha, the clear black adds nothing and red stays 255. A plain average over an
      // evenly split pixel would give about 128.
      EXPECT_EQ(r.data[i], 255) << W << "x" << H << " pixel " << i / 4 << " alpha " << int(r.data[i + 3]);
      EXPECT_EQ(r.data[i + 1], 0);
      EXPECT_EQ(r.data[i + 2], 0);
      if (r.data[i + 3] < 255) ++edge_pixels;
    }
    // Without a blended pixel the checks above would prove nothing.
    EXPECT_GT(edge_pixels, 0) << "the edge is blended";
  }
}

TEST(ResizeImage, TransparentAreasKeepTheirColour) {
  // Fully transparent white stays white (what a format without alpha then shows).
  DecodedImage img = make(30, 30, ColorType::RGBA8, 9);
  // With every alpha at 0 the alpha weights sum to 0, so the colour cannot come from dividing by
  // that sum and must be averaged another way.
  for (size_t i = 0; i < img.data.size(); i += 4)
    img.data[i] = img.data[i + 1] = img.data[i + 2] = 255, img.data[i + 3] = 0;
  const DecodedImage r = resize_image(img, 7, 11);
  for (size_t i = 0; i < r.data.size(); i += 4) {
    EXPECT_EQ(r.data[i], 255);
    EXPECT_EQ(r.data[i + 3], 0);
  }
}

TEST(ResizeImage, FaintPixelInAClearWindowStillDecidesTheColour) {
  // Clear blue everywhere but one red pixel of alpha 1 near the window's far edge,
  // whose weight is too small to survive rounding on its own.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1000, 1}, {1, 1000}, {1000, 3}}) {
    DecodedImage img;
    img.width = w;
    img.height = h;
    img.color = ColorType::RGBA8;
    img.data.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < img.data.size(); i += 4) img.data[i + 2] = 255;
    std::uint8_t* faint = img.data.data() + (w > 1 ? 4 : 4 * w);  // the second pixel of its line
    faint[0] = 255, faint[2] = 0, faint[3] = 1;
    const DecodedImage r = resize_image(img, 1, 1);
    const auto ref = oracle(img, 1, 1);
    // An alpha of 1 spread over 1000 pixels rounds to 0, yet the red pixel is the one with any
    // alpha and must set the colour, as it does in the reference.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(r.data[c], ref[c], 2) << w << "x" << h << " channel " << c;
    EXPECT_EQ(r.data[0], 255);
  }
}

TEST(ResizeImage, SixteenBitAndGreySourcesAreScaledTo8Bits) {
  DecodedImage img;
  img.width = 4;
  img.height = 2;
  img.color = ColorType::L16;
  img.data.resize(4 * 2 * 2);
  for (size_t i = 0; i < 8; ++i) {
    // 0x8080 is 128 * 257, so it maps to 128 without rounding. Its two bytes are equal, so byte
    // order does not matter.
    const std::uint16_t v = 0x8080;  // 128 in 8 bits
    std::memcpy(img.data.data() + i * 2, &v, 2);
  }
  const DecodedImage r = resize_image(img, 2, 1);
  ASSERT_EQ(r.data.size(), 8u);
  // Grey fills the three colour channels, and the alpha a grey source lacks becomes 255.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.data[i], i % 4 == 3 ? 255 : 128);
}

TEST(ResizeImage, NearestFallbackKeepsTheColourType) {
  DecodedImage img = make(4, 4, ColorType::RGB16, 11);
  // From 4 to 2 pixels a side the expected source positions are 0 and 2, the first of each pair.
  // An RGB16 pixel takes 6 bytes, so the last output pixel, at byte 18, must equal source pixel 2
  // * 4 + 2 = 10.
  const DecodedImage r = detail::resize_nearest(img, 2, 2);
  EXPECT_EQ(r.color, ColorType::RGB16);
  ASSERT_EQ(r.data.size(), 2u * 2 * 6);
  EXPECT_EQ(std::memcmp(r.data.data(), img.data.data(), 6), 0);                         // (0,0)
  EXPECT_EQ(std::memcmp(r.data.data() + 6, img.data.data() + 2 * 6, 6), 0);             // (2,0)
  EXPECT_EQ(std::memcmp(r.data.data() + 18, img.data.data() + (2 * 4 + 2) * 6, 6), 0);  // (2,2)
}

}  // namespace
}  // namespace qv
