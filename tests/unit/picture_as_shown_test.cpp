// Every output shows the source as a colour-managed viewer does: AVIF and HEIC with their
// rotation, mirroring, alpha and nclx colours (libheif, and FFmpeg only where its picture is the
// file's), grey and CMYK JPEGs through their profiles, profiles judged by what they do, and PNG
// gAMA/cHRM. Each output is decoded and compared with the source as Little CMS converts it.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands/file_ops/preview.h"
#include "core/base64.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/codecs/internal.h"
#include "engine/pipeline/compress_file.h"
#include "engine/routes/ffmpeg_decode.h"
#include "unit/codecs_test_util.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/file_result.h"
#include "unit/support/heif_writer.h"
#include "unit/support/photos.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::ColorType;
using qv::DecodedImage;
using qv::json;

namespace as_shown {
namespace {

DecodedImage blank(std::uint32_t w, std::uint32_t h, ColorType c) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.color = c;
  img.data.assign(std::size_t{w} * h * qv::codec::pixel_bytes(c), 0);
  return img;
}

// Smooth ramps with saturated corners and distinct quadrants, so a turn, a mirror or a colour
// shift shows.
DecodedImage picture(std::uint32_t w, std::uint32_t h) {
  DecodedImage img = blank(w, h, ColorType::RGB8);
  const std::uint8_t corners[4][3] = {{230, 20, 20}, {20, 220, 40}, {30, 40, 230}, {240, 230, 60}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.data[(std::size_t{y} * w + x) * 3];
      if ((x < w / 4 || x >= 3 * w / 4) && (y < h / 4 || y >= 3 * h / 4)) {
        std::memcpy(p, corners[(x >= w / 2) + 2 * (y >= h / 2)], 3);
        continue;
      }
      p[0] = static_cast<std::uint8_t>(30 + x * 190 / w);
      p[1] = static_cast<std::uint8_t>(20 + y * 200 / h);
      p[2] = static_cast<std::uint8_t>((x < w / 2) == (y < h / 2) ? 190 : 70);
    }
  return img;
}

// A grey ramp across, its shadows stretched (where tone curves part most).
DecodedImage grey_ramp(std::uint32_t w, std::uint32_t h) {
  DecodedImage img = blank(w, h, ColorType::L8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.data[std::size_t{y} * w + x] = static_cast<std::uint8_t>(255.0 * std::pow(double(x) / (w - 1), 1.5));
  return img;
}

double picture_psnr(const DecodedImage& a, const DecodedImage& b) {
  if (a.width != b.width || a.height != b.height) return 0;
  return qv::testing::psnr_rgb8(qv::to_rgb8(a), qv::to_rgb8(b));
}

// Lossy WebP halves the chroma, which saturated colours show.
double least_psnr(const std::string& target) { return target == "webp" ? 25 : 30; }

// The output shows the converted picture, and is nearer it than the stored values.
void expect_shows(const DecodedImage& got, const DecodedImage& want, const DecodedImage& stored,
                  const std::string& target) {
  EXPECT_GE(picture_psnr(got, want), least_psnr(target));
  EXPECT_GT(picture_psnr(got, want), picture_psnr(got, stored) + 3);
}

// The stored pixels as shown under an EXIF-style orientation (2: mirrored, 6: turned clockwise,
// 5: turned clockwise and then mirrored).
DecodedImage shown(const DecodedImage& stored, int orientation) {
  const unsigned n = qv::channels_of(stored.color);
  const bool turn = orientation == 6 || orientation == 5;
  const bool mirror = orientation == 2 || orientation == 5;
  DecodedImage out = blank(turn ? stored.height : stored.width, turn ? stored.width : stored.height, stored.color);
  for (std::uint32_t y = 0; y < stored.height; ++y)
    for (std::uint32_t x = 0; x < stored.width; ++x) {
      std::uint32_t ox = x, oy = y;
      if (turn) ox = stored.height - 1 - y, oy = x;
      if (mirror) ox = out.width - 1 - ox;
      std::memcpy(&out.data[(std::size_t{oy} * out.width + ox) * n],
                  &stored.data[(std::size_t{y} * stored.width + x) * n], n);
    }
  return out;
}

// ---- profiles made with Little CMS

std::string saved(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::string bytes(n, '\0');
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

void name_profile(cmsHPROFILE p, const char* name) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", name);
  cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

const cmsFloat64Number kSrgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
const cmsCIExyYTRIPLE kSrgbPrimaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
const cmsCIExyYTRIPLE kP3Primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};

cmsCIExyY d65() {
  cmsCIExyY w;
  cmsWhitePointFromTemp(&w, 6504);
  return w;
}

// gamma 0: sRGB's curve.
cmsToneCurve* curve_of(double gamma) {
  return gamma > 0 ? cmsBuildGamma(nullptr, gamma) : cmsBuildParametricToneCurve(nullptr, 4, kSrgbCurve);
}

std::string named_rgb_profile(const cmsCIExyYTRIPLE& primaries, double gamma, const char* name) {
  cmsToneCurve* c = curve_of(gamma);
  cmsToneCurve* curves[3] = {c, c, c};
  const cmsCIExyY white = d65();
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(c);
  name_profile(p, name);
  return saved(p);
}

// A grey profile: a gamma, sRGB's curve (0), or CIE L* (-1: the value is L* / 100).
std::string grey_profile(double gamma) {
  cmsToneCurve* c;
  if (gamma < 0) {
    std::vector<cmsFloat32Number> y(256);
    for (int i = 0; i < 256; ++i) {
      const double l = 100.0 * i / 255;
      y[i] = static_cast<cmsFloat32Number>(l > 8 ? std::pow((l + 16) / 116, 3) : l / 903.3);
    }
    c = cmsBuildTabulatedToneCurveFloat(nullptr, 256, y.data());
  } else {
    c = curve_of(gamma);
  }
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), c);
  cmsFreeToneCurve(c);
  return saved(p);
}

// A printer's CMYK: inks that also absorb outside their band, a black that leaves a little light,
// on a paper slightly warm. Not what the plain formula makes of CMYK.
int cmyk_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  const double r = 0.97 * (1 - 0.85 * c) * (1 - 0.10 * m) * (1 - 0.03 * y) * (1 - 0.88 * k);
  const double g = 0.95 * (1 - 0.22 * c) * (1 - 0.82 * m) * (1 - 0.06 * y) * (1 - 0.88 * k);
  const double b = 0.88 * (1 - 0.05 * c) * (1 - 0.25 * m) * (1 - 0.86 * y) * (1 - 0.88 * k);
  // Linear sRGB to XYZ, adapted to D50.
  cmsCIEXYZ xyz = {0.4360747 * r + 0.3850649 * g + 0.1430804 * b, 0.2225045 * r + 0.7168786 * g + 0.0606169 * b,
                   0.0139322 * r + 0.0971045 * g + 0.7141733 * b};
  cmsCIELab lab;
  cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
  cmsFloat2LabEncoded(out, &lab);
  return 1;
}

std::string cmyk_profile() {
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);  // a lut16 of a CLUT alone (lcms writes no v4 lutAtoB without curves)
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, cmyk_sampler, nullptr, 0);
  cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  name_profile(p, "Test press CMYK");
  return saved(p);
}

// What `raw` (of lcms layout `in_format`) shows in sRGB when its values are in the colour space of
// `icc`: RGB8, or L8 for grey with a grey profile.
DecodedImage lcms_to_srgb(const DecodedImage& raw, cmsUInt32Number in_format, const std::string& icc, std::uint32_t w,
                          std::uint32_t h) {
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  DecodedImage ref = blank(w, h, ColorType::RGB8);
  cmsHTRANSFORM xf = cmsCreateTransform(in, in_format, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  EXPECT_NE(xf, nullptr);
  if (xf) cmsDoTransform(xf, raw.data.data(), ref.data.data(), w * h);
  if (xf) cmsDeleteTransform(xf);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return ref;
}

// ---- files written with libjpeg and libpng

struct JpegSpec {
  std::string icc;
  bool adobe = true;  // CMYK: the Adobe marker, samples inverted
};

// `px` of 1 (grey), 3 (RGB) or 4 (CMYK ink, 0 none) components at quality 100, 4:4:4 (so that an
// output at quality 95 is smaller and in place takes its place).
std::string jpeg_file(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h, int comps,
                      const JpegSpec& spec = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = comps;
  c.in_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (comps == 4) c.write_Adobe_marker = spec.adobe;
  jpeg_start_compress(&c, TRUE);
  if (!spec.icc.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(spec.icc.data()),
                           static_cast<unsigned>(spec.icc.size()));
  std::vector<std::uint8_t> row(std::size_t{w} * comps);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(row.data(), &px[std::size_t{y} * w * comps], row.size());
    if (comps == 4 && spec.adobe)
      for (auto& v : row) v = static_cast<std::uint8_t>(255 - v);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

struct PngChunks {
  png_fixed_point gamma = 0;            // gAMA, x 100000; 0 for none
  std::optional<cmsCIExyYTRIPLE> chrm;  // cHRM with D65 white
  bool srgb = false;
  std::string icc;
};

// `img` (L8, RGB8 or RGB16) as a PNG with the given colour chunks.
std::string png_file(const DecodedImage& img, const PngChunks& k) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
      },
      nullptr);
  const bool grey = img.color == ColorType::L8;
  const int depth = qv::bytes_per_sample(img.color) * 8;
  png_set_IHDR(png, info, img.width, img.height, depth, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (k.gamma) png_set_gAMA_fixed(png, info, k.gamma);
  if (k.chrm) {
    auto f = [](double v) { return static_cast<png_fixed_point>(std::lround(v * 100000)); };
    const cmsCIExyY w = d65();
    png_set_cHRM_fixed(png, info, f(w.x), f(w.y), f(k.chrm->Red.x), f(k.chrm->Red.y), f(k.chrm->Green.x),
                       f(k.chrm->Green.y), f(k.chrm->Blue.x), f(k.chrm->Blue.y));
  }
  if (k.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (!k.icc.empty())
    png_set_iCCP(png, info, "icc", 0, reinterpret_cast<png_const_bytep>(k.icc.data()),
                 static_cast<png_uint_32>(k.icc.size()));
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);
  const std::size_t stride = std::size_t{img.width} * qv::codec::pixel_bytes(img.color);
  for (std::uint32_t y = 0; y < img.height; ++y) png_write_row(png, &img.data[y * stride]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> samples(const DecodedImage& img) { return {img.data.begin(), img.data.end()}; }

// ---- running the engine

qv::Result<json> compress(const fs::path& src, const fs::path& out_dir, const std::string& target,
                          bool in_place = false) {
  json o = {{"outputFormat", target}, {"quality", target == "png" ? 100 : 95}, {"onlyIfSmaller", false}};
  if (in_place) o["outputMode"] = "inplace";
  return qv::testing::as_json(qv::compress_file(src.string(), src.filename().string(),
                                                in_place ? std::string() : out_dir.string(),
                                                qv::read_compression_options(o)));
}

// The output of `src` as `target`, decoded; fails the test when there is none.
std::optional<DecodedImage> output_of(const fs::path& src, const fs::path& out_dir, const std::string& target,
                                      bool in_place = false) {
  auto r = compress(src, out_dir, target, in_place);
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return std::nullopt;
  EXPECT_EQ((*r)["skipped"], false) << r->dump();
  auto got = qv::decode_image_file((*r)["compressedFilePath"].get<std::string>());
  EXPECT_TRUE(got.ok()) << got.error();
  if (!got.ok()) return std::nullopt;
  return std::move(*got);
}

// ================================================================ HEIC and AVIF

class HeifAsShown : public ::testing::Test {
 protected:
  // Written, or the test skipped where this machine has no such encoder.
  fs::path heif(const std::string& name, const DecodedImage& stored, const qv::testing::HeifSpec& spec) {
    const fs::path p = t / name;
    written = qv::testing::write_heif(p, stored, spec);
    return p;
  }
  qv::testing::TempDir t;
  std::string written;
};

#define QV_HEIF_OR_SKIP(expr)                      \
  do {                                             \
    expr;                                          \
    if (!written.empty()) GTEST_SKIP() << written; \
  } while (0)

TEST_F(HeifAsShown, AvifTurnMirrorAndAlphaComeOutAsShown) {
  const DecodedImage stored = picture(64, 48);
  // Left third transparent over a stored yellow; a translucent band below it.
  DecodedImage rgba = qv::to_rgba8(stored);
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &rgba.data[(std::size_t{y} * 64 + x) * 4];
      if (x < 21) p[0] = 250, p[1] = 240, p[2] = 40, p[3] = 0;
      else if (y >= 40) p[3] = 128;
    }
  struct Cell {
    const char* name;
    int orientation;
    bool alpha;
    const char* target;
    bool in_place;
  } cells[] = {
      {"irot 90 to jpeg", 6, false, "jpeg", false},     {"irot 90 to png", 6, false, "png", false},
      {"irot 90 in place", 6, false, "original", true}, {"imir to jpeg", 2, false, "jpeg", false},
      {"imir to png", 2, false, "png", false},          {"irot and imir to webp", 5, false, "webp", false},
      {"imir in place", 2, false, "original", true},    {"alpha to jpeg", 1, true, "jpeg", false},
      {"alpha to png", 1, true, "png", false},          {"alpha to webp", 1, true, "webp", false},
      {"alpha in place", 1, true, "original", true},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const DecodedImage& src_pixels = c.alpha ? rgba : stored;
    QV_HEIF_OR_SKIP(heif(qv::testing::test_name(c.name) + ".avif", src_pixels, {.orientation = c.orientation}));
    const fs::path src = t / (qv::testing::test_name(c.name) + ".avif");
    const DecodedImage want = shown(src_pixels, c.orientation);
    auto got = output_of(src, t / "out", c.target, c.in_place);
    if (!got) continue;
    if (got->width != want.width || got->height != want.height) {
      ADD_FAILURE() << got->width << "x" << got->height << " for " << want.width << "x" << want.height;
      continue;
    }
    if (c.alpha) {
      // JPEG lays the transparent part on white; PNG and WebP keep the alpha.
      EXPECT_EQ(qv::has_alpha(got->color), std::string(c.target) == "png" || std::string(c.target) == "webp");
      EXPECT_GE(qv::testing::psnr_rgb8(qv::testing::on_white_rgb8(*got), qv::testing::on_white_rgb8(want)), 30);
    } else {
      EXPECT_GE(picture_psnr(*got, want), least_psnr(c.target));
    }
  }
}

// The page's preview and size of a turned AVIF are those of its picture as shown.
TEST_F(HeifAsShown, PreviewAndSizeOfATurnedAvif) {
  const DecodedImage stored = picture(64, 48);
  QV_HEIF_OR_SKIP(heif("turned.avif", stored, {.orientation = 6}));
  const qv::PixelSize size = qv::image_pixel_size(t / "turned.avif");
  EXPECT_EQ(size.width, 48u);
  EXPECT_EQ(size.height, 64u);
  auto url = qv::heic_thumbnail_data_url(t / "turned.avif");
  ASSERT_TRUE(url.has_value());
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  auto jpeg = qv::base64_decode(url->substr(prefix.size()));
  ASSERT_TRUE(jpeg.has_value());
  auto thumb = qv::decode_image(*jpeg, "jpg");
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_GE(picture_psnr(*thumb, shown(stored, 6)), 25);
}

// FFmpeg's picture stands in only where it is the file's: for an AVIF only when libheif cannot
// read it, and never for a file that shows more than its stored pixels. A scripted FFmpeg
// answers every decode with a 30 x 20 picture, so the size tells who decoded.
TEST_F(HeifAsShown, FfmpegStandsInOnlyWhereItsPictureIsTheFiles) {
  qv::testing::FakeFfmpeg fake;
  fake.set_result(*qv::encode_image_bytes(blank(30, 20, ColorType::RGB8), qv::ImageFormat::PNG, 100));
  const DecodedImage stored = picture(64, 48);
  // libheif cannot decode it: the coded picture is overwritten, the boxes stay.
  auto spoil = [](const fs::path& p) {
    std::string b = qv::testing::read_all(p);
    const auto mdat = b.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    for (std::size_t i = mdat + 4; i < b.size(); ++i) b[i] = static_cast<char>(0xFF);
    qv::testing::write_all(p, b);
  };
  struct Cell {
    const char* name;
    qv::testing::HeifSpec spec;
    bool spoilt;
    qv::HeifRoute route;
    std::optional<qv::Dimensions> size;  // none: the file fails
  } cells[] = {
      {"plain avif", {}, false, qv::HeifRoute::LibheifFirst, qv::Dimensions{64, 48}},
      {"turned avif", {.orientation = 6}, false, qv::HeifRoute::LibheifOnly, qv::Dimensions{48, 64}},
      {"p3 avif", {.nclx = {{12, 13}}}, false, qv::HeifRoute::LibheifOnly, qv::Dimensions{64, 48}},
      {"spoilt plain avif", {}, true, qv::HeifRoute::LibheifFirst, qv::Dimensions{30, 20}},
      {"spoilt turned avif", {.orientation = 6}, true, qv::HeifRoute::LibheifOnly, std::nullopt},
      {"spoilt mirrored avif", {.orientation = 2}, true, qv::HeifRoute::LibheifOnly, std::nullopt},
      {"plain heic", {.avif = false}, false, qv::HeifRoute::FfmpegFirst, qv::Dimensions{30, 20}},
      {"turned heic", {.avif = false, .orientation = 6}, false, qv::HeifRoute::LibheifOnly, qv::Dimensions{48, 64}},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const fs::path src = t / (qv::testing::test_name(c.name) + (c.spec.avif ? ".avif" : ".heic"));
    written = qv::testing::write_heif(src, stored, c.spec);
    if (!written.empty()) {
      ADD_FAILURE() << "cannot write the fixture here: " << written;
      continue;
    }
    if (c.spoilt) spoil(src);
    EXPECT_EQ(qv::heif_route(qv::testing::read_all(src)), c.route);
    auto r = compress(src, t / "out", "png");
    if (!c.size) {
      EXPECT_FALSE(r.ok()) << r->dump();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["dimensionsAfter"]["width"], c.size->width) << r->dump();
    EXPECT_EQ((*r)["dimensionsAfter"]["height"], c.size->height) << r->dump();
  }
}

TEST_F(HeifAsShown, NclxAndIccColoursAreConverted) {
  const DecodedImage stored = picture(64, 48);
  const std::string p3 = named_rgb_profile(kP3Primaries, 0, "Display P3");
  const std::string p3_linear = named_rgb_profile(kP3Primaries, 1.0, "P3 linear");
  const cmsCIExyYTRIPLE bt2020 = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
  const std::string rec2020 = named_rgb_profile(bt2020, 0, "BT.2020 with the sRGB curve");
  const std::string srgb = named_rgb_profile(kSrgbPrimaries, 0, "sRGB");
  struct Cell {
    const char* name;
    qv::testing::HeifSpec spec;
    const std::string* as;  // the colours the stored values mean
    const char* target;
  } cells[] = {
      {"avif nclx P3 to jpeg", {.nclx = {{12, 13}}}, &p3, "jpeg"},
      {"avif nclx P3 to png", {.nclx = {{12, 13}}}, &p3, "png"},
      {"avif nclx P3 linear to jpeg", {.nclx = {{12, 8}}}, &p3_linear, "jpeg"},
      {"avif nclx BT.2020 to webp", {.nclx = {{9, 13}}}, &rec2020, "webp"},
      {"heic nclx P3 to jpeg", {.avif = false, .nclx = {{12, 13}}}, &p3, "jpeg"},
      {"avif ICC P3 to jpeg", {.icc = p3}, &p3, "jpeg"},
      {"avif nclx sRGB to png", {.nclx = {{1, 13}}}, &srgb, "png"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const fs::path src = t / (qv::testing::test_name(c.name) + (c.spec.avif ? ".avif" : ".heic"));
    QV_HEIF_OR_SKIP(heif(src.filename().string(), stored, c.spec));
    const DecodedImage want = lcms_to_srgb(stored, TYPE_RGB_8, *c.as, 64, 48);
    if (c.as != &srgb) { ASSERT_LT(picture_psnr(stored, want), 30) << "the colour description changes the colours"; }
    auto got = output_of(src, t / "out", c.target);
    if (got && c.as == &srgb) EXPECT_GE(picture_psnr(*got, want), 30);
    else if (got) expect_shows(*got, want, stored, c.target);
  }
}

// PQ and HLG: their diffuse white (203 cd/m2: PQ's 148 of 255, HLG's 191) shows white, and black
// stays black.
TEST_F(HeifAsShown, HdrTransfersPutDiffuseWhiteAtWhite) {
  struct Cell {
    const char* name;
    int transfer;
    std::uint8_t white;
  } cells[] = {{"pq", 16, 148}, {"hlg", 18, 191}};
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    DecodedImage stored = blank(32, 16, ColorType::RGB8);
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 32; ++x)
        std::memset(&stored.data[(std::size_t{y} * 32 + x) * 3], x < 16 ? 0 : c.white, 3);
    QV_HEIF_OR_SKIP(heif(std::string(c.name) + ".avif", stored, {.nclx = {{1, c.transfer}}, .quality = 100}));
    auto got = output_of(t / (std::string(c.name) + ".avif"), t / "out", "png");
    if (!got) continue;
    const DecodedImage rgb = qv::to_rgb8(*got);
    for (unsigned k = 0; k < 3; ++k) {
      EXPECT_LE(rgb.data[(8 * 32 + 8) * 3 + k], 4);
      EXPECT_GE(rgb.data[(8 * 32 + 24) * 3 + k], 248);
    }
  }
}

// ================================================================ profiles

TEST(ProfilesAsShown, GreyJpegThroughItsGreyProfile) {
  qv::testing::TempDir t;
  const DecodedImage raw = grey_ramp(96, 32);
  struct Cell {
    const char* name;
    double gamma;  // of the profile: 0 sRGB's curve, -1 CIE L*
    const char* target;
    bool in_place;
  } cells[] = {
      {"gamma 1.8 to jpeg", 1.8, "jpeg", false},     {"gamma 1.8 to png", 1.8, "png", false},
      {"gamma 1.8 in place", 1.8, "original", true}, {"linear to jpeg", 1.0, "jpeg", false},
      {"linear to webp", 1.0, "webp", false},        {"CIE L to png", -1, "png", false},
      {"sRGB curve to png", 0, "png", false},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const std::string icc = grey_profile(c.gamma);
    const fs::path src = t / (qv::testing::test_name(c.name) + ".jpg");
    qv::testing::write_all(src, jpeg_file(samples(raw), 96, 32, 1, {.icc = icc}));
    const DecodedImage want = lcms_to_srgb(raw, TYPE_GRAY_8, icc, 96, 32);
    if (c.gamma != 0) { ASSERT_LT(picture_psnr(raw, want), 34) << "the profile changes the tones"; }
    auto got = output_of(src, t / "out", c.target, c.in_place);
    if (!got) continue;
    EXPECT_GE(picture_psnr(*got, want), 38);
    if (c.gamma != 0) { EXPECT_GT(picture_psnr(*got, want), picture_psnr(*got, raw) + 3); }
  }
}

// The same grey decoded with and without a profile of sRGB's curve: the very same pixels.
TEST(ProfilesAsShown, AGreyProfileOfSrgbsCurveLeavesThePixels) {
  const DecodedImage raw = grey_ramp(96, 32);
  auto plain = qv::decode_image(jpeg_file(samples(raw), 96, 32, 1), "jpg");
  auto tagged = qv::decode_image(jpeg_file(samples(raw), 96, 32, 1, {.icc = grey_profile(0)}), "jpg");
  ASSERT_TRUE(plain.ok() && tagged.ok());
  EXPECT_EQ(tagged->color, ColorType::L8);
  EXPECT_EQ(qv::testing::max_diff(*plain, *tagged), 0);
}

TEST(ProfilesAsShown, CmykJpegThroughItsCmykProfile) {
  qv::testing::TempDir t;
  const std::string made = cmyk_profile();
  ASSERT_FALSE(made.empty());
  const std::string gs = qv::read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc").value_or("");
  // Ink amounts: cyan across, magenta down, yellow in bands, black in the lower right.
  std::vector<std::uint8_t> ink(std::size_t{64} * 48 * 4);
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &ink[(std::size_t{y} * 64 + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = (x / 16) % 2 ? 200 : 20;
      p[3] = x > 40 && y > 30 ? 150 : 0;
    }
  // A red patch: magenta and yellow in full.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      std::uint8_t* p = &ink[(std::size_t{y} * 64 + x) * 4];
      p[0] = 0, p[1] = 255, p[2] = 255, p[3] = 0;
    }
  DecodedImage raw = blank(64, 48, ColorType::RGBA8);  // four samples a pixel, as lcms reads CMYK
  raw.data.assign(ink.begin(), ink.end());
  struct Cell {
    const char* name;
    const std::string* icc;
    bool adobe;
    const char* target;
    bool in_place;
  } cells[] = {
      {"Adobe inverted to jpeg", &made, true, "jpeg", false},
      {"Adobe inverted to png", &made, true, "png", false},
      {"Adobe inverted in place", &made, true, "original", true},
      {"plain to png", &made, false, "png", false},
      {"ghostscript's default CMYK to jpeg", &gs, true, "jpeg", false},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    if (c.icc->empty()) continue;  // no ghostscript profile on this machine
    const fs::path src = t / (qv::testing::test_name(c.name) + ".jpg");
    qv::testing::write_all(src, jpeg_file(ink, 64, 48, 4, {.icc = *c.icc, .adobe = c.adobe}));
    const DecodedImage want = lcms_to_srgb(raw, TYPE_CMYK_8, *c.icc, 64, 48);
    auto got = output_of(src, t / "out", c.target, c.in_place);
    if (!got) continue;
    EXPECT_GE(picture_psnr(*got, want), 32);
    // Not what the plain formula makes of it.
    auto plain = qv::decode_image(jpeg_file(ink, 64, 48, 4, {.adobe = c.adobe}), "jpg");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_GT(picture_psnr(*got, want), picture_psnr(*got, *plain) + 3);
  }
  // Without a profile the plain formula stays: the red patch is (255, 0, 0).
  const fs::path bare = t / "bare.jpg";
  qv::testing::write_all(bare, jpeg_file(ink, 64, 48, 4));
  auto d = qv::decode_image_file(bare);
  ASSERT_TRUE(d.ok()) << d.error();
  const DecodedImage rgb = qv::to_rgb8(*d);
  EXPECT_GE(rgb.data[(4 * 64 + 4) * 3], 250);
  EXPECT_LE(rgb.data[(4 * 64 + 4) * 3 + 1], 5);
}

// A profile is applied by what it does: linear-light profiles named sRGB are converted, and a
// profile that shows pixels as sRGB does leaves them exactly, whatever its name.
TEST(ProfilesAsShown, WhetherAProfileIsSrgbIsDecidedByWhatItDoes) {
  qv::testing::TempDir t;
  const DecodedImage raw = picture(64, 48);
  DecodedImage raw16 = blank(64, 48, ColorType::RGB16);
  for (std::size_t i = 0; i < raw.data.size(); ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(raw.data[i] * 257);
    std::memcpy(&raw16.data[i * 2], &v, 2);
  }
  struct Cell {
    const char* name;
    const char* profile_name;
    bool png16;
    const char* target;
  } cells[] = {
      {"GIMP linear JPEG", "GIMP built-in Linear sRGB", false, "jpeg"},
      {"GIMP linear JPEG to png", "GIMP built-in Linear sRGB", false, "png"},
      {"linear primaries 16-bit PNG to tiff", "Linear sRGB primaries", true, "tiff"},
      {"linear primaries 16-bit PNG to jpeg", "Linear sRGB primaries", true, "jpeg"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const std::string icc = named_rgb_profile(kSrgbPrimaries, 1.0, c.profile_name);
    const fs::path src = t / (qv::testing::test_name(c.name) + (c.png16 ? ".png" : ".jpg"));
    qv::testing::write_all(src,
                           c.png16 ? png_file(raw16, {.icc = icc}) : jpeg_file(samples(raw), 64, 48, 3, {.icc = icc}));
    const DecodedImage want = lcms_to_srgb(raw, TYPE_RGB_8, icc, 64, 48);
    ASSERT_LT(picture_psnr(raw, want), 25);
    auto got = output_of(src, t / "out", c.target);
    if (got) expect_shows(*got, want, raw, c.target);
  }

  // sRGB by another name, and the sRGB profiles this machine has: the pixels stay as they are.
  std::vector<std::pair<std::string, std::string>> same = {
      {"lcms sRGB named Camera RGB", named_rgb_profile(kSrgbPrimaries, 0, "Camera RGB")},
      {"lcms sRGB named sRGB", named_rgb_profile(kSrgbPrimaries, 0, "sRGB built-in")}};
  for (const char* f :
       {"/usr/share/color/icc/ghostscript/srgb.icc", "/usr/share/color/icc/ghostscript/default_rgb.icc"})
    if (auto b = qv::read_file(f)) same.emplace_back(f, *b);
  for (const auto& [name, icc] : same) {
    SCOPED_TRACE(name);
    for (DecodedImage img : {raw, raw16}) {
      const DecodedImage before = img;
      qv::codec::convert_to_srgb(img, icc);
      EXPECT_EQ(qv::testing::max_diff(img, before), 0);
    }
  }
}

// ================================================================ PNG gAMA and cHRM

TEST(PngChunksAsShown, GammaAndChromaticitiesWithoutSrgbOrIcc) {
  qv::testing::TempDir t;
  const DecodedImage raw = picture(64, 48);
  const DecodedImage grey = grey_ramp(96, 32);
  DecodedImage raw16 = blank(64, 48, ColorType::RGB16);
  for (std::size_t i = 0; i < raw.data.size(); ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(raw.data[i] * 257);
    std::memcpy(&raw16.data[i * 2], &v, 2);
  }
  const std::string linear = named_rgb_profile(kSrgbPrimaries, 1.0, "linear");
  const std::string p3_linear = named_rgb_profile(kP3Primaries, 1.0, "P3 linear");
  const std::string grey_linear = grey_profile(1.0);
  struct Cell {
    const char* name;
    const DecodedImage* img;
    PngChunks chunks;
    const std::string* as;  // none: shown as stored
    const char* target;
  } cells[] = {
      {"gAMA 1.0 to tiff", &raw, {.gamma = 100000}, &linear, "tiff"},
      {"gAMA 1.0 to jpeg", &raw, {.gamma = 100000}, &linear, "jpeg"},
      {"gAMA 1.0 16-bit to webp", &raw16, {.gamma = 100000}, &linear, "webp"},
      {"gAMA 1.0 grey to tiff", &grey, {.gamma = 100000}, &grey_linear, "tiff"},
      {"gAMA 1.0 and cHRM P3 to jpeg", &raw, {.gamma = 100000, .chrm = kP3Primaries}, &p3_linear, "jpeg"},
      {"sRGB chunk to jpeg", &raw, {.srgb = true}, nullptr, "jpeg"},
      {"gAMA 1.0 beside an sRGB iCCP to jpeg",
       &raw,
       {.gamma = 100000, .icc = named_rgb_profile(kSrgbPrimaries, 0, "sRGB")},
       nullptr,
       "jpeg"},
      {"gAMA 1/2.2 and cHRM sRGB to tiff", &raw, {.gamma = 45455, .chrm = kSrgbPrimaries}, nullptr, "tiff"},
      {"gAMA 1/2.2 alone to webp", &raw, {.gamma = 45455}, nullptr, "webp"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    const fs::path src = t / (qv::testing::test_name(c.name) + ".png");
    qv::testing::write_all(src, png_file(*c.img, c.chunks));
    const DecodedImage eight = qv::to_rgb8(*c.img);
    const bool is_grey = c.img->color == ColorType::L8;
    const DecodedImage want = c.as ? lcms_to_srgb(is_grey ? *c.img : eight, is_grey ? TYPE_GRAY_8 : TYPE_RGB_8, *c.as,
                                                  c.img->width, c.img->height)
                                   : eight;
    if (c.as) { ASSERT_LT(picture_psnr(eight, want), 25); }
    auto got = output_of(src, t / "out", c.target);
    if (!got) continue;
    if (c.as) {
      expect_shows(*got, want, eight, c.target);
    } else {
      // Shown as stored: the decode is the stored values exactly.
      EXPECT_EQ(qv::testing::max_diff(qv::to_rgb8(*qv::decode_image_file(src)), eight), 0);
      EXPECT_GE(picture_psnr(*got, eight), least_psnr(c.target));
    }
  }
}

}  // namespace
}  // namespace as_shown
