// The decoders: committed sources made by other tools, orientation, truncation, the decode budget,
// frame counts and format recognition.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include <jpeglib.h>
#include <tiffio.h>
#include <webp/mux.h>

#include "engine/codecs/codecs.h"
#include "engine/codecs/heif_brands.h"
#include "engine/results/incomplete_source.h"
#include "engine/routes/ffmpeg_decode.h"
#include "unit/codecs_test_util.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::gradient;
using testing::read_all;

using qv::testing::fixture_path;

// One row per committed source. The size is not a column: the test expects 48 x 32 of them all, so
// a new fixture has to be drawn at that size. `frames` is what the header reader reports, `color`
// is the type after decoding, not the layout stored in the file.
struct FixtureCase {
  const char* file;
  ImageFormat format;
  std::uint32_t frames;
  ColorType color;
};

class CodecsFixture : public ::testing::TestWithParam<FixtureCase> {};

// Takes each file through three entry points in turn: sniffing the bytes without an extension,
// reading the header from disk, and a full decode. The header and the pixels must agree on the
// size.
TEST_P(CodecsFixture, HeaderAndFirstFrame) {
  const FixtureCase c = GetParam();
  const std::string bytes = read_all(fixture_path(c.file));
  // An unreadable or missing fixture stops here, so it isn't mistaken for a sniffing failure
  // further down.
  ASSERT_FALSE(bytes.empty()) << c.file;
  EXPECT_EQ(guess_format(bytes), c.format);
  auto h = read_image_header_file(fixture_path(c.file));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->format, c.format);
  EXPECT_EQ(h->width, 48u);
  EXPECT_EQ(h->height, 32u);
  EXPECT_EQ(h->frames, c.frames);
  auto img = decode_image_file(fixture_path(c.file));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 48u);
  EXPECT_EQ(img->height, 32u);
  EXPECT_EQ(img->color, c.color);
  // The pixel buffer is tightly packed, with no padding at the row ends: 48 x 32 RGB8 must be
  // exactly 4608 bytes.
  EXPECT_EQ(img->data.size(), 48u * 32u * channels_of(c.color) * bytes_per_sample(c.color));
}

// The expected colours show what decoding normalises: CMYK comes out as RGB8, a palette with
// transparency as RGBA8, while 16-bit PNG samples keep their depth.
INSTANTIATE_TEST_SUITE_P(Committed, CodecsFixture,
                         ::testing::Values(FixtureCase{"cmyk.jpg", ImageFormat::JPEG, 1, ColorType::RGB8},
                                           FixtureCase{"rgb16.png", ImageFormat::PNG, 1, ColorType::RGB16},
                                           FixtureCase{"palette-alpha.png", ImageFormat::PNG, 1, ColorType::RGBA8},
                                           FixtureCase{"two-frames.gif", ImageFormat::GIF, 2, ColorType::RGBA8},
                                           FixtureCase{"two-pages.tif", ImageFormat::TIFF, 2, ColorType::RGBA8},
                                           FixtureCase{"anim.webp", ImageFormat::WebP, 2, ColorType::RGBA8},
                                           FixtureCase{"photo.heic", ImageFormat::HEIF, 1, ColorType::RGB8},
                                           FixtureCase{"photo.avif", ImageFormat::AVIF, 1, ColorType::RGB8}),
                         [](const ::testing::TestParamInfo<FixtureCase>& c) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so the dot and the dash in a file name can't be passed through
                           // as they are.
                           return testing::test_name(c.param.file);
                         });

// The committed sources all show the same swirl; ours must agree with one another after decoding.
TEST(CodecsDecode, CommittedSourcesShowTheSamePicture) {
  auto ref = decode_image_file(fixture_path("two-pages.tif"));  // lossless first page
  ASSERT_TRUE(ref);
  // Both sides go through to_rgb8, because the sources decode to different colour types and the
  // loop below compares them byte by byte.
  const DecodedImage want = to_rgb8(*ref);
  // The number beside each file is four times the allowed mean difference: 40 permits a mean below
  // 10 levels of 255, 70 one below 17.5. The heavier lossy formats get more room.
  for (auto [file, tol] :
       {std::pair{"cmyk.jpg", 40}, {"two-frames.gif", 40}, {"anim.webp", 60}, {"photo.heic", 70}, {"photo.avif", 70}}) {
    auto img = decode_image_file(fixture_path(file));
    ASSERT_TRUE(img) << file;
    const DecodedImage got = to_rgb8(*img);
    // Mean absolute difference: a swapped, inverted or shifted channel is far beyond it.
    double sum = 0;
    // Indexes `want` by the size of `got`, which relies on all these fixtures having the same
    // dimensions.
    for (std::size_t i = 0; i < got.data.size(); ++i) sum += std::abs(int(got.data[i]) - int(want.data[i]));
    EXPECT_LT(sum / got.data.size(), tol / 4.0) << file;
  }
}

TEST(CodecsDecode, PaletteWithTransparencyAndSixteenBits) {
  auto pal = decode_image_file(fixture_path("palette-alpha.png"));
  ASSERT_TRUE(pal);
  int clear = 0, opaque = 0;
  // Starts at 3 and steps by 4 to visit the alpha byte of each RGBA8 pixel. Finding both nearly
  // clear (0 to 31) and nearly opaque (224 to 255) pixels shows that the transparency was neither
  // dropped nor flattened.
  for (std::size_t i = 3; i < pal->data.size(); i += 4) {
    clear += pal->data[i] < 32;
    opaque += pal->data[i] > 223;
  }
  EXPECT_GT(clear, 0);
  EXPECT_GT(opaque, 0);
  auto deep = decode_image_file(fixture_path("rgb16.png"));
  ASSERT_TRUE(deep);
  // Real 16-bit samples: not all of them are 8-bit values widened by 257.
  bool fine = false;
  // The buffer holds bytes, so each pair is copied into a 16-bit variable rather than read through
  // a cast pointer, which would break the alignment and aliasing rules.
  for (std::size_t i = 0; i + 1 < deep->data.size(); i += 2) {
    std::uint16_t v;
    std::memcpy(&v, &deep->data[i], 2);
    // An 8-bit value widened to 16 bits has two equal bytes, for example 0x12 becomes 0x1212 = 18
    // * 257. One sample with a remainder is enough to prove real depth, and the check gives the
    // same answer in either byte order.
    if (v % 257 != 0) fine = true;
  }
  EXPECT_TRUE(fine);
}

// A JPEG of 8x8 solid blocks: each block survives quality 100 almost exactly.
DecodedImage blocks(std::uint32_t bw, std::uint32_t bh) {
  // The position in this table is the colour index used by the orientation tests and returned by
  // colour_at, so reordering the rows changes their expected values.
  static const std::uint8_t colours[][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                            {0, 255, 255}, {255, 0, 255}, {128, 128, 128}, {0, 0, 0}};
  DecodedImage img;
  img.width = bw * 8;
  img.height = bh * 8;
  img.color = ColorType::RGB8;
  img.data.resize(std::size_t{img.width} * img.height * 3);
  // Blocks are numbered row by row and the colours repeat after eight. In blocks(4, 2), pixel (9,
  // 8) lies in block 1 * 4 + 1 = 5, which is magenta.
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      std::memcpy(&img.data[(y * img.width + x) * 3], colours[((y / 8) * bw + x / 8) % 8], 3);
  return img;
}

// Points at the first sample of a pixel inside the image's own buffer, so it is valid only while
// `img` lives and its data isn't resized. The offset counts one byte per channel, which fits the
// 8-bit colour types but not RGB16. Coordinates aren't checked.
const std::uint8_t* px(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
  return &img.data[(std::size_t{y} * img.width + x) * channels_of(img.color)];
}
// The index of the nearest block colour.
int colour_at(const DecodedImage& img, std::uint32_t x, std::uint32_t y) {
  // One row of eight blocks holds each colour once, so the pixel at x = k * 8 is the pure colour
  // k.
  const DecodedImage ref = blocks(8, 1);
  int best = -1, dist = 1 << 30;
  for (int k = 0; k < 8; ++k) {
    const std::uint8_t* a = px(img, x, y);
    const std::uint8_t* b = px(ref, static_cast<std::uint32_t>(k) * 8, 0);
    // Sums the differences of the first three channels, so an RGBA image can be looked up too and
    // its alpha is ignored. The sum is at most 765, far below the starting distance.
    const int d = std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
    // The strict comparison keeps the lower index on a tie.
    if (d < dist) dist = d, best = k;
  }
  return best;
}

// Builds a complete JPEG APP1 segment holding the smallest useful Exif block: a TIFF header and
// one directory with a single entry, the orientation. Callers insert it after the JPEG start
// marker, or cut the TIFF part out for other containers.
std::string exif_app1(int orientation, bool big_endian) {
  // The 8-byte TIFF header: byte order mark, the number 42 (an asterisk), and offset 8, where the
  // directory follows directly. The explicit lengths are needed because the literals contain zero
  // bytes.
  std::string t = big_endian ? std::string("MM\0*\0\0\0\x08", 8) : std::string("II*\0\x08\0\0\0", 8);
  auto put16 = [&](unsigned v) {
    if (big_endian) t += static_cast<char>(v >> 8), t += static_cast<char>(v & 255);
    else t += static_cast<char>(v & 255), t += static_cast<char>(v >> 8);
  };
  // Writes the two halves through put16, high half first for big-endian, so that the bytes within
  // the halves and the halves themselves follow the same order.
  auto put32 = [&](std::uint32_t v) {
    if (big_endian) put16(v >> 16), put16(v & 0xFFFF);
    else put16(v & 0xFFFF), put16(v >> 16);
  };
  put16(1);                                             // one entry
  put16(0x0112);                                        // Orientation
  put16(3);                                             // SHORT
  put32(1);                                             // count
  // A 2-byte value sits in the first half of the 4-byte field in both byte orders. Writing it with
  // put32 would put a big-endian value in the second half, where a reader would find 0.
  put16(static_cast<unsigned>(orientation)), put16(0);  // the value, left-justified in its 4 bytes
  put32(0);                                             // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + t;
  // The segment length counts its own two bytes but not the marker. Here the TIFF part is 8 + 2 +
  // 12 + 4 = 26 bytes, the payload 32 and the length 34.
  const std::size_t len = payload.size() + 2;
  // JPEG lengths are big-endian whatever byte order the Exif block inside uses.
  return std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 255) + payload;
}

TEST(CodecsDecode, ExifOrientationIsAppliedAndReportedUpright) {
  // 2 x 1 blocks: colour 0 left, colour 1 right; 16 x 8 pixels.
  const DecodedImage src = blocks(2, 1);
  auto jpg = encode_image_bytes(src, ImageFormat::JPEG, 100);
  ASSERT_TRUE(jpg);
  // Sizes and colours expected after the turn. Orientations 5 to 8 swap width and height. With a
  // single row of solid blocks, 1 and 4 look alike, as do 2 and 3, 5 and 6, 7 and 8; the 4 x 2
  // picture in the TIFF test tells them apart.
  struct Want {
    int orientation;
    std::uint32_t w, h;
    int top_left, bottom_right;  // block colour indices
  };
  // Source: [0 | 1]. Orientation o means the stored picture must be turned to show upright.
  for (const Want c : {Want{1, 16, 8, 0, 1}, Want{2, 16, 8, 1, 0}, Want{3, 16, 8, 1, 0}, Want{4, 16, 8, 0, 1},
                       Want{5, 8, 16, 0, 1}, Want{6, 8, 16, 0, 1}, Want{7, 8, 16, 1, 0}, Want{8, 8, 16, 1, 0}}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << (big ? " MM" : " II"));
      // The first two bytes are the start-of-image marker, which must stay in front; the Exif
      // segment goes between it and everything else.
      const std::string bytes = jpg->substr(0, 2) + exif_app1(c.orientation, big) + jpg->substr(2);
      auto h = read_image_header(bytes);
      ASSERT_TRUE(h) << h.error();
      // The header reader must already report the upright size, so callers can lay out an image
      // without decoding it.
      EXPECT_EQ(h->width, c.w);
      EXPECT_EQ(h->height, c.h);
      auto img = decode_image(bytes);
      ASSERT_TRUE(img) << img.error();
      ASSERT_EQ(img->width, c.w);
      ASSERT_EQ(img->height, c.h);
      // Samples one pixel in from two opposite corners, which lie in different blocks for both 16
      // x 8 and 8 x 16.
      EXPECT_EQ(colour_at(*img, 1, 1), c.top_left);
      EXPECT_EQ(colour_at(*img, c.w - 2, c.h - 2), c.bottom_right);
    }
  }
  // Rotation 90° clockwise (6): the left block ends on top; counter-clockwise (8): the right block on top.
  auto r6 = decode_image(jpg->substr(0, 2) + exif_app1(6, false) + jpg->substr(2));
  auto r8 = decode_image(jpg->substr(0, 2) + exif_app1(8, false) + jpg->substr(2));
  ASSERT_TRUE(r6 && r8);
  EXPECT_EQ(colour_at(*r6, 4, 2), 0);
  EXPECT_EQ(colour_at(*r8, 4, 2), 1);
}

TEST(CodecsDecode, TruncatedJpegKeepsItsRowsAndBrokenHeadersFail) {
  auto jpg = encode_image_bytes(gradient(64, 64), ImageFormat::JPEG, 90);
  ASSERT_TRUE(jpg);
  // Half of the file still contains the full header, so the decode succeeds at the full 64 x 64
  // size although the later scan data is gone.
  auto half = decode_image(jpg->substr(0, jpg->size() / 2));
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->width, 64u);
  EXPECT_EQ(half->height, 64u);
  // Nothing at all, barely more than the start marker, and a cut inside the headers: none of them
  // reaches the image size, so there are no rows to keep, even with the extension given as a hint.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
    auto bad = decode_image(jpg->substr(0, cut), "jpg");
    EXPECT_FALSE(bad) << cut;
    if (!bad) continue;
    EXPECT_FALSE(bad.error().empty());
  }
  // Unlike JPEG, these formats must refuse the cut file, both when barely the signature is left
  // and when a third of the data is there.
  for (ImageFormat f :
       {ImageFormat::PNG, ImageFormat::GIF, ImageFormat::WebP, ImageFormat::TIFF, ImageFormat::BMP, ImageFormat::ICO}) {
    auto enc = encode_image_bytes(gradient(30, 20, ColorType::RGBA8), f, 100);
    ASSERT_TRUE(enc) << enc.error();
    for (std::size_t cut : {std::size_t{10}, enc->size() / 3}) {
      auto d = decode_image(enc->substr(0, cut));
      EXPECT_FALSE(d) << static_cast<int>(f) << " cut at " << cut;
    }
  }
}

// libjpeg-written CMYK and YCCK with Adobe's inverted values, as Photoshop stores them.
std::string write_cmyk_jpeg(bool ycck, const std::uint8_t cmyk[4]) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard libjpeg handler ends the process on a fatal error, so no error path is needed
  // after the calls below.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output itself and stores its address and size through these pointers.
  // They hold the final values after jpeg_finish_compress.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The defaults depend on the input colour space, so in_color_space has to be set before this
  // call and any overrides after it.
  jpeg_set_defaults(&c);
  // For both of these colour spaces libjpeg also writes the Adobe marker, which is how a reader
  // knows whether the four channels are CMYK or YCCK.
  jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(16 * 4);
  for (int x = 0; x < 16; ++x) std::memcpy(&row[x * 4], cmyk, 4);
  // jpeg_write_scanlines advances next_scanline, which ends the loop; the same row is written 16
  // times.
  while (c.next_scanline < 16) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copies before freeing: destroying the compressor does not release the memory destination's
  // buffer, which belongs to the caller and came from malloc.
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

TEST(CodecsDecode, CmykAndYcckJpegsBecomeRgb) {
  // Inverted (Adobe) values: 255 means no ink. No cyan, full magenta, no yellow, no black -> magenta... inverted:
  const std::uint8_t red_inverted[4] = {255, 0, 0, 255};  // C=0, M=100%, Y=100%, K=0 -> red
  for (bool ycck : {false, true}) {
    auto img = decode_image(write_cmyk_jpeg(ycck, red_inverted));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->color, ColorType::RGB8);
    const std::uint8_t* p = px(*img, 8, 8);
    // With inverted inks, each colour times black over 255 gives RGB directly: 255 * 255 / 255 =
    // 255 for red and 0 for the other two. The margins of 25 levels leave room for JPEG rounding,
    // while a missed inversion would land far outside them.
    EXPECT_GT(p[0], 230) << ycck;
    EXPECT_LT(p[1], 25) << ycck;
    EXPECT_LT(p[2], 25) << ycck;
  }
}

// Frames data as a PNG chunk: length, type, data, checksum. The overhead is 12 bytes, which is
// also the whole size of a chunk without data. `type` must be four characters.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c;
  // The length covers the data alone, not the type or the checksum.
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  for (int s : {24, 16, 8, 0}) c += static_cast<char>((n >> s) & 255);
  c += type + data;
  // The checksum covers type and data, so it starts 4 bytes in, behind the length.
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4)));
  for (int s : {24, 16, 8, 0}) c += static_cast<char>((crc >> s) & 255);
  return c;
}
std::string be32(std::uint32_t v) {
  std::string s;
  for (int k : {24, 16, 8, 0}) s += static_cast<char>((v >> k) & 255);
  return s;
}

TEST(CodecsDecode, ApngReportsItsFramesAndDecodesTheDefaultImage) {
  auto png = encode_image_bytes(gradient(20, 10, ColorType::RGBA8), ImageFormat::PNG, 100);
  ASSERT_TRUE(png);
  // acTL (3 frames, loop forever) and an fcTL right after IHDR: the IDAT is frame 1.
  const std::string actl = png_chunk("acTL", be32(3) + be32(0));
  // Sequence number 0, a 20 x 10 frame at offset (0, 0), then a delay of 1/100 second and zero for
  // the disposal and blend modes. The size must match the image, since this frame uses the default
  // picture.
  const std::string fctl =
      png_chunk("fcTL", be32(0) + be32(20) + be32(10) + be32(0) + be32(0) + std::string("\0\1\0\x64\0\0", 6));
  // The signature takes 8 bytes and the IHDR chunk 25: 12 of framing and 13 of data. The same 33
  // is used for inserting the eXIf chunk in a later test.
  const std::size_t after_ihdr = 8 + 25;
  const std::string apng = png->substr(0, after_ihdr) + actl + fctl + png->substr(after_ihdr);
  auto h = read_image_header(apng, "apng");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->format, ImageFormat::PNG);
  EXPECT_EQ(h->frames, 3u);
  auto img = decode_image(apng);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 20u);
  // PNG is lossless, so the extra animation chunks must leave the default image identical to its
  // source.
  EXPECT_EQ(testing::max_diff(*img, gradient(20, 10, ColorType::RGBA8)), 0);
}

TEST(CodecsDecode, ExifOrientationInPngAndWebpToo) {
  const DecodedImage src = blocks(2, 1);  // [0 | 1], 16 x 8
  const std::string app1 = exif_app1(6, false);
  const std::string tiff_block = app1.substr(4 + 6);  // without marker, length and "Exif\0\0"
  auto png = encode_image_bytes(src, ImageFormat::PNG, 100);
  auto webp = encode_image_bytes(src, ImageFormat::WebP, 100);
  ASSERT_TRUE(png && webp);
  // The eXIf chunk holds the bare TIFF block without the "Exif" prefix that JPEG needs.
  const std::string png6 = png->substr(0, 33) + png_chunk("eXIf", tiff_block) + png->substr(33);

  // The 0 passed to WebPMuxCreate means the mux refers to these bytes instead of copying them, so
  // `webp` has to outlive it.
  WebPData in{reinterpret_cast<const uint8_t*>(webp->data()), webp->size()};
  WebPMux* mux = WebPMuxCreate(&in, 0);
  ASSERT_NE(mux, nullptr);
  WebPData exif{reinterpret_cast<const uint8_t*>(tiff_block.data()), tiff_block.size()};
  ASSERT_EQ(WebPMuxSetChunk(mux, "EXIF", &exif, 1), WEBP_MUX_OK);
  WebPData out;
  // Assembling allocates a new buffer that the caller must release with WebPDataClear, so the
  // result is copied into a string first.
  ASSERT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  const std::string webp6(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);

  for (const std::string* bytes : {&png6, &webp6}) {
    auto h = read_image_header(*bytes);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->width, 8u);
    EXPECT_EQ(h->height, 16u);
    auto img = decode_image(*bytes);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->width, 8u);
    EXPECT_EQ(colour_at(*img, 4, 2), 0);  // the left block is on top after a quarter turn clockwise
    EXPECT_EQ(colour_at(*img, 4, 13), 1);
  }
}

// A TIFF with an orientation tag, written with libtiff: RGB (our direct read) or palette (libtiff's RGBA read).
std::string write_oriented_tiff(const std::filesystem::path& path, const DecodedImage& rgb, int orientation,
                                bool palette) {
  // Returns an empty string on success, otherwise a short reason the caller can compare and print.
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return "cannot create";
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, rgb.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rgb.height);
  // The tag is merely recorded. The rows below are written exactly as they stand in `rgb`, so the
  // same stored picture is used for every orientation and the turning is left to the reader.
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  std::vector<std::uint8_t> row;
  std::vector<uint16_t> map[3];
  if (palette) {
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    const DecodedImage ref = blocks(8, 1);
    for (int c = 0; c < 3; ++c) {
      // An 8-bit palette needs 256 entries per channel, though just the first eight are used.
      // Entries are 16-bit, and multiplying by 257 maps 255 to 65535 and 128 to 32896.
      map[c].assign(256, 0);
      for (int k = 0; k < 8; ++k) map[c][k] = static_cast<uint16_t>(ref.data[k * 8 * 3 + c] * 257);
    }
    // libtiff derives the number of entries from the bits per sample, so that tag has to be set
    // earlier, as it is above.
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  } else {
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  }
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    row.clear();
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      // The palette follows the order of the block colours, so the index from colour_at is also
      // the palette index. The other branch copies three bytes per pixel and expects an RGB8
      // source.
      if (palette) row.push_back(static_cast<std::uint8_t>(colour_at(rgb, x, y)));
      else row.insert(row.end(), px(rgb, x, y), px(rgb, x, y) + 3);
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing also writes the directory; before this the file can't be read back.
  TIFFClose(t);
  return {};
}

TEST(CodecsDecode, TiffOrientationTagOnBothReadPaths) {
  testing::TempDir dir;
  const DecodedImage src = blocks(4, 2);  // 32 x 16, eight different blocks
  struct Want {
    int orientation;
    std::uint32_t w, h;
    // Where the stored top-left block (colour 0) and the stored bottom-right block (colour 7) end up.
    std::uint32_t x0, y0, x7, y7;
  };
  // The points are block centres. For orientation 6 the 32 x 16 picture turns clockwise to 16 x
  // 32, and stored (x, y) moves to (15 - y, x): (4, 4) lands at (11, 4), in the block centred on
  // (12, 4), and (28, 12) in the one centred on (4, 28).
  for (const Want c : {Want{1, 32, 16, 4, 4, 28, 12}, Want{2, 32, 16, 28, 4, 4, 12}, Want{3, 32, 16, 28, 12, 4, 4},
                       Want{4, 32, 16, 4, 12, 28, 4}, Want{5, 16, 32, 4, 4, 12, 28}, Want{6, 16, 32, 12, 4, 4, 28},
                       Want{7, 16, 32, 12, 28, 4, 4}, Want{8, 16, 32, 4, 28, 12, 4}}) {
    for (bool palette : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << (palette ? " palette" : " rgb"));
      // Every round overwrites the same file, so an image must be read before the next one is
      // written.
      const auto path = dir / "o.tif";
      ASSERT_EQ(write_oriented_tiff(path, src, c.orientation, palette), "");
      auto h = read_image_header_file(path);
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ(h->width, c.w);
      EXPECT_EQ(h->height, c.h);
      auto img = decode_image_file(path);
      ASSERT_TRUE(img) << img.error();
      ASSERT_EQ(img->width, c.w);
      ASSERT_EQ(img->height, c.h);
      EXPECT_EQ(colour_at(*img, c.x0, c.y0), 0);
      EXPECT_EQ(colour_at(*img, c.x7, c.y7), 7);
    }
  }
}

// Headers that announce images beyond 512 MiB fail before any pixel buffer exists.
TEST(CodecsDecode, DecodeBudgetRefusesHugeImagesButHeadersStillRead) {
  // PNG: IHDR of 20000 x 20000 RGBA, then a tiny IDAT.
  std::string ihdr = be32(20000) + be32(20000) + std::string("\x08\x06\0\0\0", 5);
  // Valid checksums matter here: the header has to be accepted so that the refusal comes from the
  // size, 20000 * 20000 * 4 = 1.6 billion bytes against a limit of 536870912.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) +
                          png_chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)) + png_chunk("IEND", "");
  // JPEG: patch the SOF of a small file to 30000 x 30000.
  auto jpg = encode_image_bytes(gradient(8, 8), ImageFormat::JPEG, 50);
  ASSERT_TRUE(jpg);
  std::string big_jpg = *jpg;
  // From the marker on, the frame header has 2 marker bytes, 2 length bytes and 1 precision byte,
  // so the height is at +5 and the width at +7, both big-endian: 30000 is 0x75 0x30.
  const std::size_t sof = big_jpg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  big_jpg[sof + 5] = static_cast<char>(30000 >> 8), big_jpg[sof + 6] = static_cast<char>(30000 & 255);
  big_jpg[sof + 7] = static_cast<char>(30000 >> 8), big_jpg[sof + 8] = static_cast<char>(30000 & 255);
  // GIF: a 65535 x 65535 screen.
  auto gif = encode_image_bytes(gradient(8, 8), ImageFormat::GIF, 80);
  ASSERT_TRUE(gif);
  std::string big_gif = *gif;
  // Bytes 6 to 9 of a GIF hold the screen width and height, 16 bits each, right behind the 6-byte
  // signature.
  big_gif[6] = big_gif[7] = big_gif[8] = big_gif[9] = '\xFF';
  // BMP: 30000 x 30000 at 24 bits.
  auto bmp = encode_image_bytes(gradient(8, 8), ImageFormat::BMP, 80);
  ASSERT_TRUE(bmp);
  std::string big_bmp = *bmp;
  // Width and height are 32-bit little-endian fields at offsets 18 and 22, so 30000 is written as
  // 0x30 0x75 0 0.
  for (std::size_t at : {std::size_t{18}, std::size_t{22}}) {
    big_bmp[at] = static_cast<char>(30000 & 255), big_bmp[at + 1] = static_cast<char>(30000 >> 8);
    big_bmp[at + 2] = big_bmp[at + 3] = 0;
  }
  for (auto [name, bytes, side] : {std::tuple{"png", png, 20000u}, std::tuple{"jpeg", big_jpg, 30000u},
                                   std::tuple{"gif", big_gif, 65535u}, std::tuple{"bmp", big_bmp, 30000u}}) {
    SCOPED_TRACE(name);
    auto h = read_image_header(bytes);
    ASSERT_TRUE(h) << h.error();
    // Each of these images is square, so checking the width covers the patched value.
    EXPECT_EQ(h->width, side);
    auto d = decode_image(bytes);
    ASSERT_FALSE(d);
    // The message must name the limit, which tells a budget refusal apart from a failure to parse
    // the damaged file.
    EXPECT_NE(d.error().find("512 MiB"), std::string::npos) << d.error();
  }
}

TEST(CodecsFormat, GuessesByContentWithTheExtensionFirst) {
  auto png = encode_image_bytes(gradient(4, 4), ImageFormat::PNG, 100);
  auto jpg = encode_image_bytes(gradient(4, 4), ImageFormat::JPEG, 80);
  ASSERT_TRUE(png && jpg);
  struct Case {
    std::string bytes;
    const char* ext;
    ImageFormat want;
  };
  // An ISO file type box: big-endian size, "ftyp", major brand, 4 version bytes, compatible
  // brands. The literal is split after the size because an "f" directly behind \x18 would be read
  // as another hex digit.
  const std::string ftyp_heic = std::string(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  // The major brand is generic here, so the answer has to come from "avif" among the compatible
  // ones.
  const std::string ftyp_avif_generic = std::string(
      "\0\0\0\x1c"
      "ftypmif1\0\0\0\0mif1avifmiaf",
      28);
  const std::string ftyp_avif = std::string(
      "\0\0\0\x14"
      "ftypavif\0\0\0\0mif1",
      20);
  // A box of 256 bytes starts like an icon directory: the ISO media box is tried first.
  const std::string ftyp_heic_256 = std::string(
      "\0\0\1\0"
      "ftypheic\0\0\0\0mif1heic",
      24);
  const std::string ftyp_mp4 = std::string(
      "\0\0\0\x14"
      "ftypisom\0\0\0\0mp41",
      20);
  // Wrong extensions must not override the content. Literals given without a length end at their
  // first zero byte, so the BMP case is just the two letters "BM" and the GIF case seven bytes.
  for (const Case& c :
       {Case{*png, "", ImageFormat::PNG}, Case{*png, "jpg", ImageFormat::PNG}, Case{*jpg, "png", ImageFormat::JPEG},
        Case{*jpg, "JPEG", ImageFormat::JPEG}, Case{"GIF89a\x01\0\x01\0", "", ImageFormat::GIF},
        Case{std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "", ImageFormat::WebP},
        Case{std::string("RIFF\0\0\0\0AVI LIST", 16), "webp", ImageFormat::Unknown},
        Case{std::string("II*\0", 4), "", ImageFormat::TIFF}, Case{std::string("MM\0*", 4), "tif", ImageFormat::TIFF},
        Case{"BM\0\0", "", ImageFormat::BMP}, Case{std::string("\0\0\1\0\1\0", 6), "ico", ImageFormat::ICO},
        Case{ftyp_heic, "", ImageFormat::HEIF}, Case{ftyp_heic_256, "", ImageFormat::HEIF},
        Case{ftyp_avif, "heic", ImageFormat::AVIF}, Case{ftyp_avif_generic, "", ImageFormat::AVIF},
        Case{ftyp_mp4, "heic", ImageFormat::Unknown}, Case{"plain text", "png", ImageFormat::Unknown},
        Case{"", "jpg", ImageFormat::Unknown}}) {
    EXPECT_EQ(guess_format(c.bytes, c.ext), c.want) << c.ext << " " << source_format_name(c.want);
  }
  auto d = decode_image("plain text", "png");
  ASSERT_FALSE(d);
  // The extension alone does not select a decoder: text named "png" gets the unknown-format
  // message rather than a PNG parse error.
  EXPECT_EQ(d.error(), kUnknownFormatText);
}

// Every HEIF brand marks HEIF for the codecs' sniffing and for the HEIC test alike; a generic brand
// leaves the codec to the compatible brands (mif2 and miaf were once missing from the sniffing).
TEST(CodecsFormat, EveryHeifBrandIsHeifToBoth) {
  qv::testing::TempDir dir;
  // Builds a file type box around the given brands. The 16 covers size, type, major brand and
  // version, 4 bytes each; one compatible brand makes 20. The size is stored in a single byte, so
  // the whole box must stay below 256 bytes.
  const auto ftyp = [](std::string_view major, std::string_view compatible) {
    std::string box = std::string("\0\0\0", 3) + static_cast<char>(16 + compatible.size()) + "ftyp" +
                      std::string(major) + std::string("\0\0\0\0", 4) + std::string(compatible);
    return box;
  };
  for (std::string_view brand : kHeifBrands) {
    SCOPED_TRACE(std::string(brand));
    const std::string alone = ftyp(brand, brand);
    EXPECT_EQ(guess_format(alone, ""), ImageFormat::HEIF);
    // A neutral extension, so the file name gives no hint and the brand in the content has to
    // decide.
    const auto file = dir.path() / (std::string(brand) + ".bin");
    qv::testing::write(file, alone);
    EXPECT_TRUE(is_heic_file(file));
    // As the major brand of an AV1 file: AVIF when the brand is generic.
    const ImageFormat with_av1 = is_generic_heif_brand(brand) ? ImageFormat::AVIF : ImageFormat::HEIF;
    EXPECT_EQ(guess_format(ftyp(brand, "avif"), ""), with_av1);
    // Among the compatible brands of an unknown major one.
    EXPECT_EQ(guess_format(ftyp("isom", std::string(brand)), ""), ImageFormat::HEIF);
  }
  // A generic brand beside "avif" leaves AVIF standing, but a specific one such as "heic" wins
  // even when listed after it. Without any image brand the format stays unknown.
  EXPECT_EQ(guess_format(ftyp("isom", "avifmiaf"), ""), ImageFormat::AVIF);
  EXPECT_EQ(guess_format(ftyp("isom", "avifheic"), ""), ImageFormat::HEIF);
  EXPECT_EQ(guess_format(ftyp("isom", "mp41"), ""), ImageFormat::Unknown);
}

// The fuzzer's seeds cover layouts made by other writers (progressive and grey JPEG, restart markers, RLE and
// bit-field BMPs, interlaced PNG and GIF, tiled, planar, CMYK and JPEG-compressed TIFF, lossless WebP).
TEST(CodecsDecode, EveryFuzzSeedDecodesToItsHeaderSize) {
  const auto dir = std::filesystem::path(QV_SOURCE_DIR) / "tests" / "fuzz" / "seeds";
  // The deflate-compressed TIFF is lossless and serves as the colour reference for all the other
  // seeds.
  auto ref = decode_image_file(dir / "deflate.tif");
  ASSERT_TRUE(ref);
  const DecodedImage want = to_rgb8(*ref);
  int seen = 0;
  // Every entry in the directory is tested, so a new seed must decode and be 16 x 12. The
  // reference is compared with itself as well, which does no harm.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ++seen;
    auto h = read_image_header_file(e.path());
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->width, 16u);
    EXPECT_EQ(h->height, 12u);
    auto img = decode_image_file(e.path());
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 12u);
    // Seeds without colour can't match the reference, so they are recognised by name: a new one
    // needs "mono" or "grey" in its file name to skip the comparison.
    if (name.find("mono") != std::string::npos || name.find("grey") != std::string::npos) continue;
    // The same colours as the reference: a swapped or inverted channel is far off.
    const DecodedImage got = to_rgb8(*img);
    double sum = 0;
    for (std::size_t i = 0; i < got.data.size() && i < want.data.size(); ++i) {
      sum += std::abs(int(got.data[i]) - int(want.data[i]));
    }
    EXPECT_LT(sum / want.data.size(), 12.0);
  }
  // Guards against a wrong or nearly empty directory, where the loop would pass without testing
  // much.
  EXPECT_GE(seen, 20);
}

TEST(CodecsDecode, HeaderOfLargeFilesReadsWhatItNeeds) {
  testing::TempDir dir;
  // A JPEG whose frame header sits behind 1.2 MB of APP2 segments.
  auto jpg = encode_image_bytes(gradient(21, 13), ImageFormat::JPEG, 50);
  ASSERT_TRUE(jpg);
  std::string padded = jpg->substr(0, 2);
  // Each segment is a 2-byte marker and a length of 0xFFF0 = 65520 that includes its own 2 bytes,
  // hence 65518 bytes of filler. Twenty of them push the frame header back by 1310440 bytes.
  for (int i = 0; i < 20; ++i) padded.append("\xFF\xE2\xFF\xF0", 4).append(0xFFF0 - 2, 'x');
  padded += jpg->substr(2);
  testing::write_all(dir / "padded.jpg", padded);
  // A GIF whose second frame lies beyond the first megabyte, behind a long comment.
  std::string gif;
  {
    auto one = encode_image_bytes(gradient(11, 7), ImageFormat::GIF, 80);
    ASSERT_TRUE(one);
    // The image block is everything after the screen descriptor and its colour table, before the trailer.
    const std::size_t table = 3u << ((static_cast<std::uint8_t>((*one)[10]) & 7) + 1);
    // Skips the 6-byte signature, the 7-byte screen descriptor and the colour table, and drops the
    // 1-byte trailer at the end. A table size field of 2, for instance, means 8 colours and 24
    // bytes.
    const std::string body = one->substr(13 + table, one->size() - 13 - table - 1);
    std::string comment = "\x21\xFE";
    // GIF data comes in sub-blocks of at most 255 bytes, each behind its length byte: 5000 * 256 =
    // 1280000 bytes, more than one megabyte of 1048576.
    for (int i = 0; i < 5000; ++i) comment += static_cast<char>(255) + std::string(255, 'c');
    // A sub-block of length zero ends the comment; without it the second image would be read as
    // comment data.
    comment += '\0';
    // Screen descriptor and colour table appear once, then the same image block twice, so the
    // frame count must be 2.
    gif = one->substr(0, 13 + table) + body + comment + body + ";";
  }
  testing::write_all(dir / "two.gif", gif);
  auto j = read_image_header_file(dir / "padded.jpg");
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->width, 21u);
  EXPECT_EQ(j->height, 13u);
  auto g = read_image_header_file(dir / "two.gif");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->width, 11u);
  EXPECT_EQ(g->frames, 2u);
  // An animated WebP and a TIFF followed by far more than any header: found by their chunk sizes and directories.
  for (const char* name : {"anim.webp", "two-pages.tif"}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_all(fixture_path(name));
    auto small = read_image_header(bytes, lower_extension(name));
    ASSERT_TRUE(small) << small.error();
    // Three megabytes of zeros follow the real end of the file. The results must equal those from
    // the short bytes in memory, frame count included.
    testing::write_all(dir / name, bytes + std::string(3u << 20, '\0'));
    auto big = read_image_header_file(dir / name);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->width, small->width);
    EXPECT_EQ(big->height, small->height);
    EXPECT_EQ(big->frames, small->frames);
  }
}

TEST(CodecsDecode, MissingFileGivesTheSystemText) {
  testing::TempDir dir;
  auto d = decode_image_file(dir / "none.png");
  ASSERT_FALSE(d);
  // The exact wording is compared: the system's text for a missing file followed by its error
  // number.
  EXPECT_EQ(d.error(), "No such file or directory (os error 2)");
}

// A stream cut short, as a file still being written is: read as far as it goes, or, when the
// stream must be whole, refused with the incomplete text; the whole stream reads either way.
TEST(Decode, DataThatEndsEarly) {
  auto jpeg = encode_image_bytes(gradient(64, 48), ImageFormat::JPEG, 90);
  auto png = encode_image_bytes(gradient(64, 48), ImageFormat::PNG, 100);
  ASSERT_TRUE(jpeg.ok() && png.ok());
  // The two flags are the expected outcomes of the two ways of decoding below. Cutting 2 bytes
  // from the JPEG removes its end marker, and cutting 12 from the PNG removes the empty IEND
  // chunk: all pixels are still there, yet the stream isn't complete.
  const struct {
    const char* name;
    std::string bytes;
    bool tolerated_decodes;  // a cut stream still gives pixels when tolerated
    bool complete;
  } cases[] = {
      {"jpeg whole", *jpeg, true, true},
      {"jpeg with data after its end", *jpeg + std::string(100, 'x'), true, true},
      {"jpeg cut in its header", jpeg->substr(0, 100), false, false},
      {"jpeg cut in its scan", jpeg->substr(0, jpeg->size() / 2), true, false},
      {"jpeg without its end marker", jpeg->substr(0, jpeg->size() - 2), true, false},
      {"png whole", *png, true, true},
      {"png cut in its pixels", png->substr(0, png->size() / 2), false, false},
      {"png without its IEND chunk", png->substr(0, png->size() - 12), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tolerated = decode_image(c.bytes);
    EXPECT_EQ(tolerated.ok(), c.tolerated_decodes) << (tolerated.ok() ? "" : tolerated.error());
    // Without the demand for a whole stream, a cut that leaves no pixels is an ordinary failure,
    // not an incomplete source.
    if (!tolerated.ok()) { EXPECT_EQ(tolerated.error_kind(), ErrorKind::Failed) << tolerated.error(); }
    // The same bytes again, now with the end of the stream required. Data after the end is still
    // accepted; a missing end marker is not, even where the tolerant decode gave a picture.
    auto whole = decode_image(c.bytes, {}, StreamEnd::Required);
    EXPECT_EQ(whole.ok(), c.complete) << (whole.ok() ? "" : whole.error());
    if (!c.complete && !whole.ok()) {
      EXPECT_EQ(whole.error(), "The file is incomplete");
      // The error kind is checked besides the text, so callers can recognise an unfinished file
      // without comparing messages.
      EXPECT_EQ(whole.error_kind(), ErrorKind::IncompleteSource);
    }
    if (c.complete && whole.ok()) { EXPECT_EQ(whole->width, 64u); }
  }
}

}  // namespace
}  // namespace qv
