// Every delivered image shows the source's picture: TIFF layouts FFmpeg reads wrong, the
// Orientation tag, palette resizing, float samples, embedded colour profiles and transparency
// into JPEG, each decoded back and compared; pictures too large to decode and unreadable files.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "core/fs.h"
#include "core/text.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/internal.h"
#include "engine/pipeline/compress_file.h"
#include "engine/resize/resize.h"
#include "unit/codecs_test_util.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/photos.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/unprivileged.h"

namespace fs = std::filesystem;
using qv::ColorType;
using qv::DecodedImage;
using qv::json;
using qv::testing::as_unprivileged_user;

namespace {

// A smooth picture with distinct corners (so a turned or black result shows).
DecodedImage quadrants(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = ColorType::RGB8;
  img.data.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.data[(std::size_t{y} * w + x) * 3];
      // Red climbs from left to right and green from top to bottom, and both stay within a byte:
      // at width 96 the last column has 40 + 95 * 200 / 96 = 237.
      p[0] = static_cast<std::uint8_t>(40 + x * 200 / w);
      p[1] = static_cast<std::uint8_t>(30 + y * 200 / h);
      // Blue is 200 in the top left and bottom right quarters and 60 in the other two, so a
      // mirrored or quarter-turned picture differs clearly.
      p[2] = static_cast<std::uint8_t>((x < w / 2) == (y < h / 2) ? 200 : 60);
    }
  return img;
}

double psnr(const DecodedImage& a, const DecodedImage& b) {
  // A wrong size scores 0 and so fails each threshold above 0, instead of comparing pixels that do
  // not belong together.
  if (a.width != b.width || a.height != b.height) return 0;
  // Both sides are brought to RGB8 first, so an output decoded to another colour type can still be
  // compared with the RGB8 source.
  return qv::testing::psnr_rgb8(qv::to_rgb8(a), qv::to_rgb8(b));
}

// How write_tiff stores the picture. Palette and Float convert the samples first; the other four
// write the RGB bytes as they are and differ in compression, photometric tag or tiling.
enum class Layout { Jpeg, YcbcrJpeg, Tiled, Plain, Palette, Float };

struct TiffSpec {
  Layout layout = Layout::Plain;
  // Just the tag's value: write_tiff does not turn the pixels, so the caller passes them as they
  // are to be stored.
  int orientation = 1;
};

// `img` (RGB8, as it is stored) written as a TIFF of the given layout with libtiff.
void write_tiff(const fs::path& path, const DecodedImage& img, const TiffSpec& spec) {
  // The function returns void because the ASSERT macros require it; a failed one leaves this
  // helper, not the calling test.
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  const std::uint32_t w = img.width, h = img.height;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(spec.orientation));
  std::vector<std::uint8_t> buf(img.data.begin(), img.data.end());
  // Bytes per row for 8-bit RGB. The palette and float cases replace buf and stride together,
  // since the scanline loop steps through buf by stride.
  std::size_t stride = std::size_t{w} * 3;
  switch (spec.layout) {
    case Layout::Palette: {
      // Eight colours: each pixel takes the nearest on a 2x2x2 grid of the picture's range.
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      // An 8-bit palette TIFF carries a full colour map of 2^8 entries per channel; those after
      // the first eight stay black and unused.
      std::vector<uint16_t> r(256), g(256), b(256);
      for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of the index choose red, green and blue. TIFF colour maps are 16 bits
        // wide, and times 257 repeats the byte: 220 * 257 = 56540 = 0xDCDC. Index 5 thus gives red
        // 220, green 40, blue 200.
        r[i] = (i & 1 ? 220 : 50) * 257;
        g[i] = (i & 2 ? 220 : 40) * 257;
        b[i] = (i & 4 ? 200 : 60) * 257;
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
      std::vector<std::uint8_t> idx(std::size_t{w} * h);
      // The thresholds lie about midway between the two levels of each channel, and the bit order
      // matches the colour map above. A pixel (150, 100, 200) gives 1 | 0 | 4 = 5.
      for (std::size_t i = 0; i < idx.size(); ++i)
        idx[i] = (img.data[i * 3] > 140) | (img.data[i * 3 + 1] > 130) << 1 | (img.data[i * 3 + 2] > 130) << 2;
      buf = idx;
      stride = w;
      break;
    }
    case Layout::Float: {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      // Each 8-bit sample becomes a 4-byte float, so the buffer grows fourfold before it is
      // overwritten from img.data, which is left untouched.
      buf.resize(img.data.size() * 4);
      for (std::size_t i = 0; i < img.data.size(); ++i) {
        // Floating-point samples run from 0 to 1 here, so 255 becomes 1.0.
        const float v = img.data[i] / 255.f;
        std::memcpy(&buf[i * 4], &v, 4);
      }
      // Three samples of 4 bytes per pixel.
      stride = std::size_t{w} * 12;
      break;
    }
    default:
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      if (spec.layout == Layout::YcbcrJpeg) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        // libtiff takes RGB rows in this mode and converts them to YCbCr itself, so buf needs no
        // conversion. The JPEG tags belong to the codec and are known only once the compression is
        // set, so that line must come first.
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
      } else if (spec.layout == Layout::Jpeg) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        // With an RGB photometric tag the three channels are JPEG-compressed as they are, without
        // a change to YCbCr. That is what sets this layout apart from the one above.
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
      } else {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      }
      break;
  }
  if (spec.layout == Layout::Tiled) {
    // TIFF wants tile sides in multiples of 16. The 96 x 64 test picture makes 6 x 4 = 24 whole
    // tiles.
    const std::uint32_t tw = 16, th = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
    std::vector<std::uint8_t> tile(std::size_t{tw} * th * 3);
    for (std::uint32_t ty = 0; ty < h; ty += th)
      for (std::uint32_t tx = 0; tx < w; tx += tw) {
        // The buffer is reused, so a tile that reaches past the right or bottom edge would
        // otherwise carry pixels of the tile before it.
        std::fill(tile.begin(), tile.end(), 0);
        // Tiles are written at full size even at the edges; these bounds copy just the part that
        // lies inside the picture.
        for (std::uint32_t y = 0; y < th && ty + y < h; ++y)
          for (std::uint32_t x = 0; x < tw && tx + x < w; ++x)
            std::memcpy(&tile[(std::size_t{y} * tw + x) * 3], &buf[((ty + y) * std::size_t{w} + tx + x) * 3], 3);
        ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
      }
  } else {
    // JPEG strips must hold whole coding blocks, which are 16 rows high when the chroma is halved
    // vertically, so a smaller number could be rejected. A height of 64 gives 4 strips.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    for (std::uint32_t y = 0; y < h; ++y) ASSERT_GE(TIFFWriteScanline(t, &buf[y * stride], y, 0), 0);
  }
  // Closing writes out the directory with the tags; the file cannot be read as a TIFF before that.
  TIFFClose(t);
}

// The picture `stored` shows upright under `orientation` (the EXIF/TIFF meaning).
DecodedImage upright(const DecodedImage& stored, int orientation) {
  if (orientation == 1) return stored;
  // Handles the values 1 and 6 alone; another one is reported as a test failure here.
  EXPECT_EQ(orientation, 6);  // turned 90 degrees clockwise to show
  DecodedImage out;
  out.width = stored.height;
  out.height = stored.width;
  out.color = stored.color;
  out.data.resize(stored.data.size());
  // The stored pixel (x, y) moves to column height - 1 - y of row x. For a 64 x 96 picture the
  // stored top left goes to (95, 0), the top right corner, and the stored bottom left (0, 95) goes
  // to (0, 0).
  for (std::uint32_t y = 0; y < stored.height; ++y)
    for (std::uint32_t x = 0; x < stored.width; ++x)
      std::memcpy(&out.data[(std::size_t{x} * out.width + (stored.height - 1 - y)) * 3],
                  &stored.data[(std::size_t{y} * stored.width + x) * 3], 3);
  return out;
}

class ImageFidelity : public qv::testing::RealFfmpegTest {
 protected:
  fs::path src_dir = t / "src", out_dir = t / "out";
  void SetUp() override {
    // The base class sets itself up first; the folder made next lies under its directory t.
    RealFfmpegTest::SetUp();
    fs::create_directories(src_dir);
  }
  // In-place runs pass an empty output folder and set outputMode, so the result replaces the
  // source instead of landing in out_dir.
  qv::Result<json> run(const fs::path& src, const json& options, bool in_place = false) {
    json o = options;
    if (in_place) o["outputMode"] = "inplace";
    return qv::testing::as_json(qv::compress_file(src.string(), src.filename().string(),
                                                  in_place ? std::string() : out_dir.string(),
                                                  qv::read_compression_options(o)));
  }
};

TEST_F(ImageFidelity, TiffLayoutsFfmpegReadsWrongComeOutAsTheirPicture) {
  struct Cell {
    const char* name;
    Layout layout;
    const char* target;
    bool in_place;
    double min_psnr;
  } cells[] = {
      {"JPEG-compressed to jpeg", Layout::Jpeg, "jpeg", false, 30},
      {"JPEG-compressed to png", Layout::Jpeg, "png", false, 30},
      {"JPEG-compressed to tiff", Layout::Jpeg, "original", false, 30},
      {"JPEG-compressed in place", Layout::Jpeg, "original", true, 30},
      {"YCbCr JPEG to jpeg", Layout::YcbcrJpeg, "jpeg", false, 30},
      {"YCbCr JPEG in place", Layout::YcbcrJpeg, "original", true, 30},
      {"tiled to jpeg", Layout::Tiled, "jpeg", false, 30},
      {"tiled to png", Layout::Tiled, "png", false, 30},
      {"tiled in place", Layout::Tiled, "original", true, 30},
      {"plain strips to jpeg", Layout::Plain, "jpeg", false, 30},
  };
  // Both sides are multiples of 16, so tiles and strips come out whole.
  const DecodedImage pic = quadrants(96, 64);
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const fs::path src = src_dir / (qv::testing::test_name(c.name) + ".tif");
    write_tiff(src, pic, {c.layout});
    auto r = run(src, {{"outputFormat", c.target}}, c.in_place);
    ASSERT_TRUE(r.ok()) << r.error();
    // The path is taken from the result because folder and extension depend on the target and on
    // the in-place mode.
    const fs::path out = (*r)["compressedFilePath"].get<std::string>();
    auto got = qv::decode_image_file(out);
    ASSERT_TRUE(got.ok()) << got.error();
    // At 30 dB the root mean square error is about 8 of 255 levels: room for JPEG loss, but not
    // for a black, shifted or wrongly coloured picture.
    EXPECT_GE(psnr(*got, pic), c.min_psnr) << out;
  }
}

TEST_F(ImageFidelity, TiffOrientationAndPaletteResizeFollowThePicture) {
  // The sides differ, so a tag that was ignored shows in the dimensions (64 x 96) as well as in
  // the pixels.
  const DecodedImage stored = quadrants(64, 96);
  const DecodedImage shown = upright(stored, 6);  // 96 x 64
  struct Cell {
    const char* name;
    TiffSpec spec;
    const char* target;
    // The width counts on the upright picture: 96 x 64 at width 48 gives 48 x 32. Resizing the
    // stored 64 x 96 without turning it would give 48 x 72.
    std::uint32_t width;  // resizeWidth, 0 for none
    qv::Dimensions want;
    double min_psnr;
  } cells[] = {
      {"orientation 6 to jpeg", {Layout::Plain, 6}, "jpeg", 0, {96, 64}, 30},
      {"orientation 6 to png", {Layout::Plain, 6}, "png", 0, {96, 64}, 30},
      {"orientation 6 to tiff", {Layout::Plain, 6}, "original", 0, {96, 64}, 40},
      {"orientation 6 resized to width 48", {Layout::Plain, 6}, "jpeg", 48, {48, 32}, 30},
      {"palette resized", {Layout::Palette, 1}, "png", 48, {48, 32}, 30},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const fs::path src = src_dir / (qv::testing::test_name(c.name) + ".tif");
    const bool palette = c.spec.layout == Layout::Palette;
    // The palette case has orientation 1, so its pixels are written upright; the others are
    // written sideways and rely on tag 6.
    write_tiff(src, palette ? shown : stored, c.spec);
    json o = {{"outputFormat", c.target}, {"quality", 90}};
    if (c.width) o.update({{"resizeMode", "width"}, {"resizeWidth", c.width}});
    auto r = run(src, o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["dimensionsAfter"]["width"], c.want.width);
    EXPECT_EQ((*r)["dimensionsAfter"]["height"], c.want.height);
    auto got = qv::decode_image_file((*r)["compressedFilePath"].get<std::string>());
    ASSERT_TRUE(got.ok()) << got.error();
    // What the general decoder shows, scaled as asked: the picture the output must match.
    auto ref = qv::decode_image_file(src);
    ASSERT_TRUE(ref.ok()) << ref.error();
    // Eight colours are far from the smooth original, so the palette case asks nothing here. For
    // the rest this makes sure that the reference itself is upright before it is used.
    EXPECT_GE(psnr(*ref, shown), palette ? 0 : 40) << "the general decoder turns the source upright";
    // Scaling the decoded source rather than the drawn picture keeps the palette's own colour loss
    // out of the comparison.
    DecodedImage want = qv::resize_image(*ref, c.want.width, c.want.height);
    EXPECT_GE(psnr(*got, want), c.min_psnr);
  }
}

TEST_F(ImageFidelity, FloatTiffIsDecoded) {
  const DecodedImage pic = quadrants(40, 24);
  const fs::path src = src_dir / "float.tif";
  write_tiff(src, pic, {Layout::Float});
  auto d = qv::decode_image_file(src);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->width, 40u);
  EXPECT_EQ(d->height, 24u);
  // 45 dB is an error of about 1.4 levels, little more than the rounding from float back to 8
  // bits.
  EXPECT_GE(psnr(*d, pic), 45);
  for (const char* target : {"png", "jpeg", "webp"}) {
    SCOPED_TRACE(target);
    auto r = run(src, {{"outputFormat", target}, {"quality", 90}});
    ASSERT_TRUE(r.ok()) << r.error();
    // Without this check a run that merely kept the source could pass the comparison below.
    EXPECT_EQ((*r)["skipped"], false) << (*r).dump();
    auto got = qv::decode_image_file((*r)["compressedFilePath"].get<std::string>());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_GE(psnr(*got, pic), 30);
  }
}

// An RGB profile of the given primaries (D65, sRGB's tone curve, or a plain gamma) as ICC bytes.
std::string rgb_profile(const cmsCIExyYTRIPLE& primaries, double gamma) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  // lcms2's curve type 4 takes gamma, a, b, c, d: (a * x + b) ^ gamma from d upwards and c * x
  // below it. These are the sRGB values, used when gamma is 0.
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = gamma > 0 ? cmsBuildGamma(nullptr, gamma) : cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  // One curve serves all three channels, so it is freed once; the profile holds its own copy by
  // then.
  cmsFreeToneCurve(curve);
  cmsUInt32Number n = 0;
  // The call without a buffer yields just the size; the second call fills the string made to that
  // size.
  cmsSaveProfileToMem(p, nullptr, &n);
  std::string bytes(n, '\0');
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

// What `raw` looks like in sRGB when its values are in the colour space of `icc`.
DecodedImage to_srgb_reference(const DecodedImage& raw, const std::string& icc) {
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  // The reference comes straight from lcms2 on the unencoded pixels, so it does not depend on the
  // decoder or on the conversion being tested.
  cmsHTRANSFORM xf = cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  DecodedImage ref = raw;
  // The last argument counts pixels, not bytes. ref starts as a copy of raw to have the right
  // size, and all its samples are overwritten.
  cmsDoTransform(xf, raw.data.data(), ref.data.data(), raw.width * raw.height);
  cmsDeleteTransform(xf);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return ref;
}

// Saturated colours, where the colour spaces differ most, and a smooth middle.
DecodedImage vivid(std::uint32_t w, std::uint32_t h) {
  DecodedImage img = quadrants(w, h);
  const std::uint8_t corners[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {144, 255, 60}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if ((x < w / 3 || x >= 2 * w / 3) && (y < h / 3 || y >= 2 * h / 3))
        std::memcpy(&img.data[(std::size_t{y} * w + x) * 3], corners[(x >= w / 2) + 2 * (y >= h / 2)], 3);
  return img;
}

TEST(ImageColour, EmbeddedProfilesAreTurnedIntoSrgb) {
  if (!qv::testing::have_tool("convert") || !qv::testing::have_tool("heif-enc")) GTEST_SKIP() << "no convert/heif-enc";
  qv::testing::TempDir t;
  const fs::path out_dir = t / "out";
  // Each entry is the x and y of red, green and blue with Y as 1. Both spaces have the same blue,
  // so red and green make the difference.
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsCIExyYTRIPLE adobe = {{0.640, 0.330, 1}, {0.210, 0.710, 1}, {0.150, 0.060, 1}};
  const DecodedImage raw = vivid(48, 48);
  qv::testing::write_all(t / "raw.ppm", qv::testing::to_ppm(raw));
  struct Cell {
    const char* name;
    const cmsCIExyYTRIPLE* primaries;
    // 0 picks the sRGB tone curve in rgb_profile, another value a plain gamma.
    double gamma;
    const char* ext;
    const char* target;
  } cells[] = {
      {"P3 JPEG", &p3, 0, "jpg", "original"},
      {"Adobe RGB JPEG", &adobe, 2.2, "jpg", "png"},
      {"P3 PNG", &p3, 0, "png", "jpeg"},
      {"Adobe RGB PNG", &adobe, 2.2, "png", "original"},
      {"P3 WebP", &p3, 0, "webp", "jpeg"},
      {"Adobe RGB TIFF", &adobe, 2.2, "tif", "jpeg"},
      {"P3 TIFF to tiff", &p3, 0, "tif", "original"},
      {"P3 HEIC", &p3, 0, "heic", "original"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const std::string icc = rgb_profile(*c.primaries, c.gamma);
    const fs::path prof = t / "p.icc";
    // The same file is rewritten for each cell, so it must be in place before the tools below read
    // it.
    qv::testing::write_all(prof, icc);
    const fs::path src = t / (qv::testing::test_name(c.name) + "." + c.ext);
    std::string err;
    if (std::string(c.ext) == "heic") {
      // The HEIC source takes a detour: convert embeds the profile in a PNG, and heif-enc encodes
      // that with -L, lossless, so the source adds little error of its own.
      const fs::path png = t / "with_profile.png";
      ASSERT_TRUE(
          qv::testing::run_tool({"convert", (t / "raw.ppm").string(), "-profile", prof.string(), png.string()}, &err))
          << err;
      ASSERT_TRUE(qv::testing::run_tool({"heif-enc", "-L", png.string(), "-o", src.string()}, &err)) << err;
    } else {
      // Lossless WebP: lossy WebP halves the chroma, which the saturated corners would show.
      ASSERT_TRUE(qv::testing::run_tool({"convert", (t / "raw.ppm").string(), "-quality", "98", "-define",
                                         "webp:lossless=true", "-profile", prof.string(), src.string()},
                                        &err))
          << err;
    }
    const DecodedImage ref = to_srgb_reference(raw, icc);
    // Guards the test itself. An output that ignored the profile would look like raw, below 25 dB
    // from the reference, and so could not reach the 30 dB asked for at the end.
    ASSERT_LT(psnr(raw, ref), 25) << "the profile changes the colours";
    // With onlyIfSmaller off, a converted file larger than its source is still delivered and can
    // be compared.
    auto r = qv::testing::as_json(qv::compress_file(
        src.string(), src.filename().string(), out_dir.string(),
        qv::read_compression_options({{"outputFormat", c.target}, {"quality", 95}, {"onlyIfSmaller", false}})));
    ASSERT_TRUE(r.ok()) << r.error();
    auto got = qv::decode_image_file((*r)["compressedFilePath"].get<std::string>());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_GE(psnr(*got, ref), 30) << (*r).dump();
  }
}

TEST(ImageColour, SrgbAndMissingProfilesLeaveThePixels) {
  DecodedImage img = vivid(16, 16);
  const DecodedImage before = img;
  // An empty profile means that nothing is known about the colours, so the pixels must stay
  // exactly as they were.
  qv::codec::convert_to_srgb(img, "");
  EXPECT_EQ(qv::testing::max_diff(img, before), 0);
  // lcms2's own sRGB profile: near the identity (the tone curves round-trip).
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::string icc(n, '\0');
  cmsSaveProfileToMem(p, icc.data(), &n);
  cmsCloseProfile(p);
  qv::codec::convert_to_srgb(img, icc);
  // One level of difference is allowed for rounding. img was still equal to before when this
  // conversion began, so the same copy serves as the reference.
  EXPECT_LE(qv::testing::max_diff(img, before), 1);
}

TEST(ImageTransparency, AlphaIntoJpegIsLaidOnWhite) {
  if (!qv::testing::have_tool("convert")) GTEST_SKIP() << "no convert";
  qv::testing::TempDir t;
  // Left half transparent over a stored yellow, right half the opaque picture.
  const DecodedImage pic = quadrants(32, 24);
  DecodedImage rgba;
  rgba.width = 32;
  rgba.height = 24;
  rgba.color = ColorType::RGBA8;
  rgba.data.resize(32 * 24 * 4);
  DecodedImage want = pic;
  for (std::size_t i = 0; i < 32 * 24; ++i) {
    // The picture is 32 wide, so i % 32 is the column and the left 16 columns are hidden.
    const bool hidden = (i % 32) < 16;
    // Alpha is 0 but the colour is not white, so a converter that merely dropped the alpha channel
    // would show yellow on the left.
    const std::uint8_t yellow[4] = {252, 248, 139, 0};
    if (hidden) {
      std::memcpy(&rgba.data[i * 4], yellow, 4);
      std::memset(&want.data[i * 3], 255, 3);
    } else {
      std::memcpy(&rgba.data[i * 4], &pic.data[i * 3], 3);
      rgba.data[i * 4 + 3] = 255;
    }
  }
  auto full = qv::encode_image_bytes(rgba, qv::ImageFormat::PNG, 100);
  ASSERT_TRUE(full.ok());
  qv::testing::write_all(t / "full.png", *full);
  std::string err;
  // PNG8 makes convert write a palette image, so transparency in a palette is covered too. The
  // visible half has 16 x 24 = 384 different colours, more than 256 entries can hold, so this
  // source is slightly off before the JPEG step.
  ASSERT_TRUE(
      qv::testing::run_tool({"convert", (t / "full.png").string(), "PNG8:" + (t / "palette.png").string()}, &err))
      << err;
  for (const char* name : {"full.png", "palette.png"}) {
    SCOPED_TRACE(name);
    auto r = qv::testing::as_json(
        qv::compress_file((t / name).string(), name, (t / "out").string(),
                          qv::read_compression_options({{"outputFormat", "jpeg"}, {"quality", 95}})));
    ASSERT_TRUE(r.ok()) << r.error();
    auto got = qv::decode_image_file((*r)["compressedFilePath"].get<std::string>());
    ASSERT_TRUE(got.ok()) << got.error();
    // The lower limit leaves room for the reduced palette and for JPEG errors along the hard edge
    // between white and the picture.
    EXPECT_GE(psnr(*got, want), 28);
  }
}

// A 20000 x 10000 RGB PNG (600 MB of pixels, above the 512 MiB decode budget) of one colour.
void write_huge_png(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, 20000, 10000, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // No filter and the lowest compression level keep the writing quick; rows of one value still
  // shrink to a small file.
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // One row of 60000 bytes is written 10000 times, so the test does not hold the 600 MB itself.
  std::vector<png_byte> row(20000 * 3, 90);
  for (int y = 0; y < 10000; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

TEST(ImageTooLarge, APictureAboveTheDecodeBudgetIsKeptAtOnceSayingSo) {
  qv::testing::TempDir t;
  const fs::path src = t / "huge.png";
  write_huge_png(src);
  const auto size = fs::file_size(src);
  auto r = qv::testing::as_json(qv::compress_file(src.string(), "huge.png", (t / "out").string(),
                                                  qv::read_compression_options({{"outputFormat", "jpeg"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  // The exact reason matters, as a file can be kept for other causes, such as a result that is not
  // smaller.
  EXPECT_EQ((*r)["reason"], qv::kTooLargeImageReason);
  // Being too large is a successful result marked as skipped, not an error.
  EXPECT_EQ((*r)["skipped"], true);
  EXPECT_EQ(fs::file_size(src), size);
  EXPECT_FALSE(fs::exists(t / "out" / "huge.jpg"));
}

TEST(UnreadableSource, FailsWithTheOpenErrorWhateverItsKind) {
  qv::testing::TempDir t;
  // The other user has to pass through this folder and be able to write to out, so that the
  // source's own mode is the one thing left to fail.
  fs::permissions(t.path(), fs::perms::all);
  fs::create_directories(t / "out");
  fs::permissions(t / "out", fs::perms::all);
  // A document and an image are different kinds of source, yet both have to end in the same
  // message.
  for (const char* name : {"locked.pdf", "locked.png"}) {
    SCOPED_TRACE(name);
    const fs::path src = t / name;
    qv::testing::write_all(src, std::string(name).ends_with(".pdf")
                                    ? "%PDF-1.4\n%%EOF\n"
                                    : *qv::encode_image_bytes(quadrants(8, 8), qv::ImageFormat::PNG, 100));
    // The content is written first, since the file cannot be opened by an ordinary user
    // afterwards. Root is not held back by mode bits, which is why the run below needs an
    // unprivileged user.
    fs::permissions(src, fs::perms::none);
    const std::string said = as_unprivileged_user([&] {
      auto r =
          qv::compress_file(src.string(), name, (t / "out").string(), qv::read_compression_options(json::object()));
      // An unexpected success is turned into text as well, so the comparison below fails with the
      // whole result in its message.
      return r.ok() ? "success: " + json(*r).dump() : r.error();
    });
    EXPECT_EQ(said, "Cannot open file " + qv::quoted_name(name) + ": Permission denied (os error 13)");
    // A source that could not be opened must leave no partial or empty file in the output folder.
    EXPECT_TRUE(qv::testing::names_in(t / "out").empty());
  }
}

}  // namespace
