// The encoders' rules, checked against the reference command-line tools and by reading the bytes back.
#include <gtest/gtest.h>
#include <omp.h>
#include <png.h>
#include <tiffio.h>

#include "engine/codecs/codecs.h"
#include "engine/codecs/internal.h"
#include "unit/codecs_test_util.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::gradient;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The cjpeg switches pin the settings the encoder must share: 1x1 sampling gives 4:4:4 chroma, and
// -baseline caps quantisation entries at 255. The cap matters at quality 1, where the libjpeg
// scale is 5000 percent and a table entry of 16 would otherwise become 800. The 97x61 picture is
// no multiple of 8 on either side, so the padding of partial edge blocks must match as well.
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
    ASSERT_TRUE(testing::run_tool({"cjpeg", "-quality", std::to_string(q), "-sample", "1x1", "-baseline", "-outfile",
                                   ref_path, (dir / "in.ppm").string()},
                                  &err))
        << err;
    // Compared as a bool, so a mismatch prints the quality instead of two binary files.
    EXPECT_TRUE(*ours == read_all(ref_path)) << "differs from cjpeg at quality " << q;
  }
}

TEST(CodecsJpegEncode, QualityOutsideRangeIsClampedAndOtherTypesBecomeRgb) {
  const DecodedImage rgb = gradient(40, 30);
  // JPEG quality runs from 1 to 100: 0 is raised to 1 and 200 is lowered to 100, so each pair must
  // give equal bytes rather than an error.
  auto q0 = encode_image_bytes(rgb, ImageFormat::JPEG, 0);
  auto q1 = encode_image_bytes(rgb, ImageFormat::JPEG, 1);
  auto q200 = encode_image_bytes(rgb, ImageFormat::JPEG, 200);
  auto q100 = encode_image_bytes(rgb, ImageFormat::JPEG, 100);
  ASSERT_TRUE(q0 && q1 && q200 && q100);
  EXPECT_EQ(*q0, *q1);
  EXPECT_EQ(*q200, *q100);

  // RGBA is laid on white: the same bytes as the composite written as RGB.
  const DecodedImage rgba = gradient(40, 30, ColorType::RGBA8);
  // JPEG has no alpha channel, so the expected picture is blended by the test helper first and
  // then encoded as plain RGB at the same quality.
  const DecodedImage on_white = testing::on_white_rgb8(rgba);
  auto a = encode_image_bytes(rgba, ImageFormat::JPEG, 80);
  auto b = encode_image_bytes(on_white, ImageFormat::JPEG, 80);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto back = decode_image(*a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->color, ColorType::RGB8);
  // Grey and 16-bit inputs also come back as RGB8, because the encoder writes three 8-bit channels
  // whatever it is given. Only the width and type are checked here; the exact bytes are compared
  // in EveryColourTypeEncodesAsItsConversion.
  for (ColorType c : {ColorType::L8, ColorType::LA8, ColorType::L16, ColorType::RGB16, ColorType::RGBA16}) {
    auto e = encode_image_bytes(gradient(16, 9, c), ImageFormat::JPEG, 75);
    ASSERT_TRUE(e) << e.error();
    auto d = decode_image(*e);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 16u);
    EXPECT_EQ(d->color, ColorType::RGB8);
  }
}

TEST(CodecsWebpEncode, MatchesCwebpAtTheSameQuality) {
  TempDir dir;
  const DecodedImage opaque = gradient(83, 47);
  const DecodedImage translucent = gradient(83, 47, ColorType::RGBA8);
  write_all(dir / "opaque.ppm", testing::to_ppm(opaque));
  // cwebp reads the translucent pixels from a lossless PNG of ours.
  auto png = encode_image_bytes(translucent, ImageFormat::PNG, 100);
  ASSERT_TRUE(png);
  write_all(dir / "alpha.png", *png);
  // Zero is a real WebP quality and is passed on as it is, unlike in JPEG, where it becomes 1.
  for (int q : {0, 50, 75, 100}) {
    for (bool alpha : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "q " << q << (alpha ? " rgba" : " rgb"));
      auto ours = encode_image_bytes(alpha ? translucent : opaque, ImageFormat::WebP, static_cast<std::uint8_t>(q));
      ASSERT_TRUE(ours) << ours.error();
      const std::string ref = (dir / "ref.webp").string();
      std::string err;
      ASSERT_TRUE(testing::run_tool({"cwebp", "-quiet", "-q", std::to_string(q),
                                     (dir / (alpha ? "alpha.png" : "opaque.ppm")).string(), "-o", ref},
                                    &err))
          << err;
      EXPECT_TRUE(*ours == read_all(ref));
    }
  }
  // Above 100 the quality is held at 100 (libwebp refuses more).
  auto q255 = encode_image_bytes(opaque, ImageFormat::WebP, 255);
  auto q100 = encode_image_bytes(opaque, ImageFormat::WebP, 100);
  ASSERT_TRUE(q255 && q100);
  EXPECT_EQ(*q255, *q100);
}

TEST(CodecsSideLimits, JpegAndWebpAreScaledOnlyBeyondTheirLimits) {
  using codec::side_limited_size;
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // The longer side is set to the limit and the other follows in proportion, rounded to nearest:
  // 10000 * 16383 / 20000 = 8191.5 gives 8192.
  EXPECT_EQ(side_limited_size(20000, 10000, codec::kWebpMaxSide), Size(16383, 8192));
  EXPECT_EQ(side_limited_size(16383, 16383, codec::kWebpMaxSide), Size(16383, 16383));
  // One pixel too many shrinks only the long side: 100 * 16383 / 16384 = 99.99 rounds back to 100.
  EXPECT_EQ(side_limited_size(16384, 100, codec::kWebpMaxSide), Size(16383, 100));
  // 100 * 65500 / 70000 = 93.57, which rounds to 94.
  EXPECT_EQ(side_limited_size(70000, 100, codec::kJpegMaxSide), Size(65500, 94));
  EXPECT_EQ(side_limited_size(65500, 3, codec::kJpegMaxSide), Size(65500, 3));
  // The short side would round to 0 here, so it is held at 1. The width fits an unsigned 32-bit
  // value but not a signed one, so the arithmetic must not pass through int.
  EXPECT_EQ(side_limited_size(4000000000u, 1, codec::kJpegMaxSide), Size(65500, 1));

  // Real encodes of thin images across the limits.
  struct Case {
    ImageFormat f;
    std::uint32_t w, h, want_w, want_h;
  };
  // The cases sit on both sides of the limits: a WebP of 16384 loses one pixel while 16383 is left
  // alone, and likewise a JPEG of 65501 becomes 65500. The sizes are read from the encoded header,
  // which shows that encode_image_bytes applies the limit itself and the caller need not scale
  // first.
  for (const Case c : {Case{ImageFormat::WebP, 16384, 4, 16383, 4}, Case{ImageFormat::WebP, 3, 16383, 3, 16383},
                       Case{ImageFormat::JPEG, 65501, 2, 65500, 2}, Case{ImageFormat::JPEG, 70000, 100, 65500, 94}}) {
    auto bytes = encode_image_bytes(gradient(c.w, c.h), c.f, 60);
    ASSERT_TRUE(bytes) << bytes.error();
    auto h = read_image_header(*bytes);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->width, c.want_w);
    EXPECT_EQ(h->height, c.want_h);
  }
}

// The PNG as written: IHDR fields, PLTE and tRNS entries, and the raw indices.
struct PngFile {
  // The -1 is no PNG colour type, so the empty PngFile that read_png_raw returns on a libpng error
  // fails the colour type checks of the tests.
  int color_type = -1, depth = 0;
  std::vector<png_color> plte;
  std::vector<png_byte> trns;  // empty when no tRNS chunk
  // Kept apart from trns because the chunk can exist without a table of alpha bytes: for images
  // without a palette it holds a single colour key.
  bool has_trns = false;
  std::vector<std::uint8_t> samples;  // rows as stored (indices for palette images)
  std::uint32_t w = 0, h = 0;
};

// Reads a PNG with libpng's row reader and sets no transforms, so palette indices, bit depth and
// colour type arrive as stored. The project's own decoder would not do here, since it hands back
// finished pixels and hides whether a palette was used.
PngFile read_png_raw(const std::string& bytes) {
  PngFile f;
  png_image img{};  // unused; the classic reader below keeps the indices
  (void)img;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  struct Src {
    const std::string* s;
    std::size_t pos;
  } src{&bytes, 0};
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return PngFile{};
  }
  // libpng expects exactly n bytes from each call, so a short source must end in png_error, which
  // does not return but jumps back to the setjmp above. The position never passes the end of the
  // string, so the unsigned subtraction cannot wrap.
  png_set_read_fn(p, &src, [](png_structp pp, png_bytep out, png_size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(pp));
    if (s->s->size() - s->pos < n) png_error(pp, "short");
    std::memcpy(out, s->s->data() + s->pos, n);
    s->pos += n;
  });
  png_read_info(p, info);
  f.w = png_get_image_width(p, info);
  f.h = png_get_image_height(p, info);
  f.color_type = png_get_color_type(p, info);
  f.depth = png_get_bit_depth(p, info);
  png_colorp plte = nullptr;
  int n = 0;
  // The table belongs to the info struct and is freed with it, so the entries are copied out. The
  // call returns 0 when there is no PLTE, which leaves the vector empty.
  if (png_get_PLTE(p, info, &plte, &n)) f.plte.assign(plte, plte + n);
  png_bytep trns = nullptr;
  int nt = 0;
  if (png_get_tRNS(p, info, &trns, &nt, nullptr)) {
    f.has_trns = true;
    // libpng hands back a null table for images without a palette, even when the chunk is present.
    if (trns) f.trns.assign(trns, trns + nt);
  }
  // With depth 8 and a palette this is one byte per pixel, so a 64x40 picture gives 64 bytes a row
  // and 2560 samples; RGB at 33 pixels gives 99 bytes a row.
  const std::size_t row = png_get_rowbytes(p, info);
  f.samples.resize(row * f.h);
  std::vector<png_bytep> rows(f.h);
  // The row pointers lead straight into samples, so the vector must not be resized between here
  // and the read.
  for (std::uint32_t y = 0; y < f.h; ++y) rows[y] = &f.samples[y * row];
  png_read_image(p, rows.data());
  png_destroy_read_struct(&p, &info, nullptr);
  return f;
}

TEST(CodecsPngEncode, PaletteRulesAsWritten) {
  // An opaque picture: palette, depth 8, no tRNS.
  const DecodedImage opaque = gradient(64, 40);
  for (int q : {99, 80, 30, 10}) {
    SCOPED_TRACE(q);
    auto bytes = encode_image_bytes(opaque, ImageFormat::PNG, static_cast<std::uint8_t>(q));
    ASSERT_TRUE(bytes);
    const PngFile f = read_png_raw(*bytes);
    EXPECT_EQ(f.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(f.depth, 8);
    EXPECT_FALSE(f.has_trns);
    ASSERT_FALSE(f.plte.empty());
    EXPECT_LE(f.plte.size(), 256u);
    // Each index points at a PLTE entry near the source pixel: the table is in the indices' order.
    double err = 0;
    // One index per byte makes i the pixel number too, so the source pixel starts at i * 3. The
    // sum adds the three channel differences: source (100, 50, 0) against entry (110, 45, 8)
    // counts 10 + 5 + 8 = 23.
    for (std::size_t i = 0; i < f.samples.size(); ++i) {
      // Must come before the lookup below, which would read past the table on a bad index.
      ASSERT_LT(f.samples[i], f.plte.size());
      const png_color c = f.plte[f.samples[i]];
      err += std::abs(c.red - opaque.data[i * 3]) + std::abs(c.green - opaque.data[i * 3 + 1]) +
             std::abs(c.blue - opaque.data[i * 3 + 2]);
    }
    // The limit is per pixel over three channels, so 60 allows a mean error of 20 per channel. It
    // is loose enough for quality 10 yet still notices a table whose order does not fit the
    // indices.
    EXPECT_LT(err / f.samples.size(), 60.0);
  }
  // One translucent region: tRNS with one byte for every PLTE entry, in the same order.
  DecodedImage rgba = to_rgba8(gradient(64, 40));
  // The picture is 64 pixels wide, so i % 64 is the column: the left 16 columns become fully
  // transparent and the rest stay opaque.
  for (std::size_t i = 0; i < rgba.data.size() / 4; ++i) rgba.data[i * 4 + 3] = (i % 64) < 16 ? 0 : 255;
  auto bytes = encode_image_bytes(rgba, ImageFormat::PNG, 80);
  ASSERT_TRUE(bytes);
  const PngFile f = read_png_raw(*bytes);
  EXPECT_EQ(f.color_type, PNG_COLOR_TYPE_PALETTE);
  ASSERT_TRUE(f.has_trns);
  // PNG allows a tRNS shorter than the palette, with the missing entries opaque; this encoder is
  // held to writing the full length.
  EXPECT_EQ(f.trns.size(), f.plte.size());
  for (std::size_t i = 0; i < f.samples.size(); ++i) {
    // Quantising may shift an entry's alpha a little, so only the side of the midpoint counts:
    // source alpha 0 must land below 128 and 255 at or above it.
    EXPECT_EQ(f.trns[f.samples[i]] < 128, rgba.data[i * 4 + 3] == 0) << i;
    // Stops at the first wrong pixel, since up to 2560 messages would bury the cause.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(CodecsPngEncode, FullColourAtQualityHundredZeroAndAboveThePixelLimit) {
  // The limit counts pixels, not sides: 8000 * 8000 = 64,000,000 still gets a palette, while 8001
  // * 8000 = 64,008,000 does not. From quality 100 upwards the size no longer matters.
  EXPECT_TRUE(codec::palette_path_applies(8000, 8000, 99));
  EXPECT_FALSE(codec::palette_path_applies(8001, 8000, 99));
  EXPECT_FALSE(codec::palette_path_applies(10, 10, 100));
  EXPECT_FALSE(codec::palette_path_applies(10, 10, 255));
  struct Case {
    ColorType c;
    std::uint8_t q;
    int want_type, want_depth;
  };
  // In full colour the PNG keeps the channels and depth of its input, so LA16 stays 16-bit grey
  // with alpha. The last two rows show the switch: RGB16 keeps 16 bits at quality 200 but drops to
  // an 8-bit palette at 99.
  for (const Case k :
       {Case{ColorType::RGB8, 100, PNG_COLOR_TYPE_RGB, 8},
        Case{ColorType::RGB8, 0, PNG_COLOR_TYPE_RGB, 8},  // the range 1..0 is refused
        Case{ColorType::RGBA8, 100, PNG_COLOR_TYPE_RGBA, 8}, Case{ColorType::L8, 100, PNG_COLOR_TYPE_GRAY, 8},
        Case{ColorType::LA16, 100, PNG_COLOR_TYPE_GRAY_ALPHA, 16}, Case{ColorType::RGB16, 200, PNG_COLOR_TYPE_RGB, 16},
        Case{ColorType::RGB16, 99, PNG_COLOR_TYPE_PALETTE, 8}}) {
    auto bytes = encode_image_bytes(gradient(33, 17, k.c), ImageFormat::PNG, k.q);
    ASSERT_TRUE(bytes);
    const PngFile f = read_png_raw(*bytes);
    EXPECT_EQ(f.color_type, k.want_type) << int(k.q);
    EXPECT_EQ(f.depth, k.want_depth) << int(k.q);
  }
}

TEST(CodecsPngEncode, ThreadLimitIsHonouredAndRestored) {
  // Must be read before the encode, as it is the value the encoder has to put back. A limit of one
  // thread left behind would also slow later OpenMP work on this thread.
  const int before = omp_get_max_threads();
  auto one = encode_image_bytes(gradient(128, 128), ImageFormat::PNG, 70, EncodeOptions{1});
  ASSERT_TRUE(one);
  // Shows that the palette path really ran under the limit, and not the full-colour one.
  EXPECT_EQ(read_png_raw(*one).color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(omp_get_max_threads(), before);
}

// The zeros stay when the file cannot be opened or a tag is absent. Zero is no valid compression
// or sample count, so an unreadable file fails the checks.
struct TiffTags {
  bool little_endian = false;
  uint16_t compression = 0, predictor = 0, spp = 0, bps = 0, photometric = 0;
  uint16_t extra = 0;
};

// TIFFGetField takes its outputs as variadic arguments, so nothing checks their types: the fields
// must stay uint16_t, or libtiff would write the wrong width.
TiffTags read_tiff_tags(const std::filesystem::path& path) {
  TiffTags t;
  const std::string bytes = read_all(path);
  // The byte order is taken from the raw header because libtiff converts values as it reads and
  // would hide it. The length 4 is needed, as the literal ends in a NUL that belongs to the
  // signature.
  t.little_endian = bytes.substr(0, 4) == std::string("II*\0", 4);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return t;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
  // The defaulted getter reports 1, meaning no predictor, when the tag is missing.
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &t.predictor);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bps);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
  uint16_t* kinds = nullptr;
  // This tag yields a count and an array. Only the count is kept, because the array belongs to the
  // open file and goes away with TIFFClose.
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extra, &kinds);
  TIFFClose(tif);
  return t;
}

TEST(CodecsTiffEncode, DeflateWithPredictorAndTheSampleLayouts) {
  TempDir dir;
  struct Case {
    ColorType in;
    uint16_t spp, bps;
    ColorType back;
  };
  // Five layouts are stored as they are. LA8, L16 and LA16 are written as 8-bit RGBA instead, so
  // they gain channels and the 16-bit ones lose depth.
  for (const Case c : {Case{ColorType::L8, 1, 8, ColorType::L8}, Case{ColorType::RGB8, 3, 8, ColorType::RGB8},
                       Case{ColorType::RGBA8, 4, 8, ColorType::RGBA8}, Case{ColorType::RGB16, 3, 16, ColorType::RGB16},
                       Case{ColorType::RGBA16, 4, 16, ColorType::RGBA16}, Case{ColorType::LA8, 4, 8, ColorType::RGBA8},
                       Case{ColorType::L16, 4, 8, ColorType::RGBA8}, Case{ColorType::LA16, 4, 8, ColorType::RGBA8}}) {
    SCOPED_TRACE(static_cast<int>(c.in));
    const DecodedImage img = gradient(29, 13, c.in);
    const auto path = dir / "out.tiff";
    auto bytes = encode_image_bytes(img, ImageFormat::TIFF, 50);
    ASSERT_TRUE(bytes) << bytes.error();
    write_all(path, *bytes);
    const TiffTags t = read_tiff_tags(path);
    EXPECT_TRUE(t.little_endian);
    EXPECT_EQ(t.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(t.predictor, PREDICTOR_HORIZONTAL);
    EXPECT_EQ(t.spp, c.spp);
    EXPECT_EQ(t.bps, c.bps);
    EXPECT_EQ(t.photometric, c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // A fourth sample must be declared as an extra one, since RGB itself accounts for only three.
    EXPECT_EQ(t.extra, c.spp == 4 ? 1 : 0);
    auto back = decode_image_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->color, c.back);
    DecodedImage want = img;
    // Types the format cannot keep are compared with their RGBA8 conversion; the others must
    // return exactly as they went in.
    if (c.back == ColorType::RGBA8 && c.in != ColorType::RGBA8) want = to_rgba8(img);
    EXPECT_EQ(testing::max_diff(*back, want), 0);
  }
}

// The encoders read every colour type straight from the decoded rows: the bytes are
// those of the image converted first, as the format takes it.
TEST(CodecsEncodeImage, EveryColourTypeEncodesAsItsConversion) {
  struct Format {
    ImageFormat format;
    std::uint8_t q;
    // The conversion that the format's encoder is expected to match: blending on white for JPEG,
    // which has no alpha, and RGBA8 for the others.
    DecodedImage (*convert)(const DecodedImage&);
  };
  for (const Format f : {Format{ImageFormat::JPEG, 75, testing::on_white_rgb8}, Format{ImageFormat::WebP, 75, to_rgba8},
                         Format{ImageFormat::PNG, 80, to_rgba8}, Format{ImageFormat::GIF, 80, to_rgba8}}) {
    for (ColorType c : {ColorType::L8, ColorType::LA8, ColorType::RGB8, ColorType::RGBA8, ColorType::L16,
                        ColorType::LA16, ColorType::RGB16, ColorType::RGBA16}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(f.format) << " " << testing::color_type_name(c));
      const DecodedImage img = gradient(45, 29, c);
      auto direct = encode_image_bytes(img, f.format, f.q);
      auto converted = encode_image_bytes(f.convert(img), f.format, f.q);
      ASSERT_TRUE(direct && converted);
      EXPECT_TRUE(*direct == *converted);
    }
  }
}

// The key is the quality that really takes effect, or -1 when quality plays no part, so equal keys
// for one format and size mean equal bytes. JPEG 0 and 1 share key 1, and WebP 180 and 100 share
// key 100. PNG has a key only on the palette path: quality 0 and 100 both write full colour, hence
// -1. This must be kept in step with palette_path_applies and the clamping in the encoders.
TEST(CodecsEncodeImage, QualityKeyTellsWhenTheBytesCannotDiffer) {
  struct Case {
    ImageFormat format;
    std::uint32_t w, h;
    std::uint8_t q;
    int key;
  };
  for (const Case c : {Case{ImageFormat::JPEG, 10, 10, 0, 1}, Case{ImageFormat::JPEG, 10, 10, 80, 80},
                       Case{ImageFormat::JPEG, 10, 10, 255, 100}, Case{ImageFormat::WebP, 10, 10, 0, 0},
                       Case{ImageFormat::WebP, 10, 10, 180, 100}, Case{ImageFormat::PNG, 8000, 8000, 99, 99},
                       Case{ImageFormat::PNG, 8001, 8000, 99, -1}, Case{ImageFormat::PNG, 10, 10, 100, -1},
                       Case{ImageFormat::PNG, 10, 10, 0, -1}, Case{ImageFormat::TIFF, 10, 10, 80, -1},
                       Case{ImageFormat::GIF, 10, 10, 80, -1}, Case{ImageFormat::BMP, 10, 10, 80, -1},
                       Case{ImageFormat::ICO, 10, 10, 80, -1}}) {
    EXPECT_EQ(encoder_quality_key(c.format, c.w, c.h, c.q), c.key)
        << static_cast<int>(c.format) << " " << c.w << "x" << c.h << " q" << int(c.q);
  }
  // Qualities that share a key give the same bytes.
  const DecodedImage img = gradient(40, 30);
  // All three have key -1, so 80 and 35 must not differ in a single byte.
  for (ImageFormat f : {ImageFormat::TIFF, ImageFormat::BMP, ImageFormat::GIF}) {
    auto a = encode_image_bytes(img, f, 80);
    auto b = encode_image_bytes(img, f, 35);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b) << static_cast<int>(f);
  }
}

// The refusals of the encoders; the heic/heif output refusal and write failures belong to the
// pipeline (CompressFile.Errors, CompressFile.FailedWriteLeavesNothing).
TEST(CodecsEncodeImage, RefusalsAndTextsOfTheEncoders) {
  const DecodedImage img = gradient(8, 8);
  // AVIF and HEIF are refused with an error value, and the exact text is part of the contract,
  // including the spelling of the format name.
  auto avif = encode_image_bytes(img, ImageFormat::AVIF, 80);
  ASSERT_FALSE(avif);
  EXPECT_EQ(avif.error(), "The image format `Avif` is not supported");
  auto heif = encode_image_bytes(img, ImageFormat::HEIF, 80);
  ASSERT_FALSE(heif);
  EXPECT_EQ(heif.error(), "The image format `Heif` is not supported");

  auto ico = encode_image_bytes(img, ImageFormat::ICO, 80);
  ASSERT_TRUE(ico) << ico.error();
  // An ICO file opens with a reserved zero and the type 1 as little-endian 16-bit numbers. The
  // explicit length keeps the NULs in the string.
  EXPECT_EQ(ico->substr(0, 4), std::string("\0\0\1\0", 4));

  // One zero side is enough for a refusal. Every writable format must give the same message, for
  // example "0x5 pixels" for the first pair.
  for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0u, 0u}}) {
    DecodedImage empty;
    empty.width = w;
    empty.height = h;
    for (ImageFormat f : {ImageFormat::JPEG, ImageFormat::PNG, ImageFormat::WebP, ImageFormat::TIFF, ImageFormat::GIF,
                          ImageFormat::BMP, ImageFormat::ICO}) {
      auto r = encode_image_bytes(empty, f, 80);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Cannot encode an image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
    }
  }
}

}  // namespace
}  // namespace qv
