// Debian's own FFmpeg and libheif at work: CMYK, AVIF and HEIC sources
// through compress_file, TIFF sources through the TIFF route, nothing left behind.
#include <gtest/gtest.h>

#include "commands/file_ops/preview.h"
#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/ffmpeg/locator.h"
#include "engine/image/image.h"
#include "engine/pipeline/compress_file.h"
#include "engine/routes/ffmpeg_decode.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::json;
using namespace qv::testing;

namespace {

// Bare names are enough, since two listings of the same folder are compared. If the private folder
// cannot be had, the list is empty and the comparison sees nothing to report.
std::vector<std::string> our_temp_files() {
  std::vector<std::string> out;
  auto dir = qv::private_temp_dir();
  if (!dir) return out;
  for (auto& e : fs::directory_iterator(*dir)) out.push_back(e.path().filename().string());
  return out;
}

class RealFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // An environment injected by an earlier test in the same process would hide the machine's own
    // FFmpeg, so the override is cleared before the search.
    qv::set_ffmpeg_env_override(std::nullopt);
    // GTEST_SKIP returns from SetUp and GoogleTest then passes over the test body, so a machine
    // without FFmpeg reports a skip, not a failure.
    if (!qv::find_ffmpeg()) GTEST_SKIP() << "no FFmpeg on this machine";
    // A photo-like picture: gradients with noise.
    auto px = noisy_pixels(240, 160, 3, 5, 12);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before an outside tool opens it.
    std::ofstream(t / "base.jpg", std::ios::binary) << jpeg_bytes(px, 240, 160, 3, 97);
    // Files already lying in the private folder belong to the baseline; what counts is the
    // difference a test makes.
    before_ = our_temp_files();
  }
  void TearDown() override { EXPECT_EQ(our_temp_files(), before_) << "temporary files left behind"; }
  // A missing helper gives a non-zero status too. Callers wrap this in ASSERT_TRUE, so a missing
  // convert or heif-enc fails the test, where a missing FFmpeg skips it.
  bool tool(const std::string& cmd) { return run_quiet(cmd) == 0; }
  TempDir t;
  std::vector<std::string> before_;
};

}  // namespace

TEST_F(RealFfmpeg, CmykAvifAndHeicCompressEndToEnd) {
  fs::create_directories(t / "src");
  const std::string base = shell_quote((t / "base.jpg").string());
  ASSERT_TRUE(tool("convert " + base + " -colorspace CMYK -quality 98 " + shell_quote((t / "src/cmyk.jpg").string())));
  ASSERT_TRUE(tool("heif-enc -q 90 " + base + " -o " + shell_quote((t / "src/photo.heic").string())));
  ASSERT_TRUE(tool("heif-enc -A -q 90 " + base + " -o " + shell_quote((t / "src/photo.avif").string())));

  // A row gives the source's name under src, the options, and the output name and format expected.
  // The output takes the format's name as its extension, so cmyk.jpg becomes cmyk.jpeg. The HEIC
  // row names no output format and expects JPEG.
  struct Cell {
    const char* name;
    json options;
    const char* out_name;
    const char* format;
  } cells[] = {
      {"cmyk.jpg", {{"outputFormat", "jpeg"}, {"quality", 60}}, "cmyk.jpeg", "jpeg"},
      {"photo.heic", {{"quality", 60}}, "photo.jpeg", "jpeg"},
      {"photo.avif", {{"outputFormat", "webp"}, {"quality", 60}}, "photo.webp", "webp"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    fs::path src = t / "src" / c.name;
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), c.name, (t / "out").string(), qv::read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    const json& j = *r;
    ASSERT_TRUE(j.contains("actualOutputFormat")) << "decoded and encoded, not preserved: " << j.dump();
    EXPECT_EQ(j["actualOutputFormat"], c.format);
    EXPECT_EQ(j["dimensionsBefore"]["width"], 240);
    EXPECT_EQ(j["dimensionsBefore"]["height"], 160);
    fs::path out = j["compressedFilePath"].get<std::string>();
    EXPECT_EQ(out, t / "out" / c.out_name);
    // The JSON is just a report, so the header is also read from disk to show that the named path
    // really holds an image of the right width.
    auto h = qv::read_image_header_file(out);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->width, 240u);
  }
  // FFmpeg decodes the CMYK JPEG into a PNG the codecs read back.
  auto cmyk = qv::decode_special_format_ffmpeg(t / "src/cmyk.jpg");
  ASSERT_TRUE(cmyk.ok()) << cmyk.error();
  EXPECT_EQ(cmyk->width, 240u);
  auto thumb = qv::heic_thumbnail_data_url(t / "src/photo.heic");
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->rfind("data:image/jpeg;base64,", 0), 0u);
}

TEST_F(RealFfmpeg, TiffRouteCompressesAndConverts) {
  fs::create_directories(t / "src");
  fs::path tif = t / "src/scan.tif";
  ASSERT_TRUE(
      tool("convert " + shell_quote((t / "base.jpg").string()) + " -compress none " + shell_quote(tif.string())));
  // Kept for two checks: the outputs must be smaller, and the source must come through byte for
  // byte. Uncompressed, 240 x 160 pixels at three bytes each make 115200 bytes before any header,
  // which leaves room to shrink even at full size.
  const std::string before = *qv::read_file(tif);

  struct Cell {
    json options;
    const char* out_name;
    int width;
  } cells[] = {
      {json::object(), "scan.tif", 240},
      {{{"outputFormat", "png"}, {"resizeMode", "width"}, {"resizeWidth", 120}}, "scan.png", 120},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.out_name);
    auto r = qv::testing::as_json(
        qv::compress_file(tif.string(), "scan.tif", (t / "out").string(), qv::read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    const json& j = *r;
    fs::path out = j["compressedFilePath"].get<std::string>();
    EXPECT_EQ(out, t / "out" / c.out_name);
    EXPECT_EQ(j["compressedFileSize"], fs::file_size(out));
    EXPECT_LT(fs::file_size(out), before.size());
    // The format reported for the source is its extension, "tif", not the format name "tiff".
    EXPECT_EQ(j["dimensionsBefore"], (json{{"width", 240}, {"height", 160}, {"format", "tif"}}));
    // The route's own probe of the result reads back what FFmpeg wrote.
    EXPECT_EQ(j["dimensionsAfter"]["width"], c.width);
    // The picture is 3:2, so the height follows from the width without rounding: 240 gives 160 and
    // 120 gives 80.
    EXPECT_EQ(j["dimensionsAfter"]["height"], c.width * 2 / 3);
  }
  EXPECT_EQ(*qv::read_file(tif), before);
  EXPECT_EQ(names_in(t / "src"), std::vector<std::string>{"scan.tif"});
  // The whole folder is listed, so a stray intermediate file beside the results would fail here.
  EXPECT_EQ(names_in(t / "out"), (std::vector<std::string>{"scan.png", "scan.tif"}));
}

// FFmpeg reads "%d" in a file name as an image-sequence number: "scan%d.tif"
// must never open its sibling "scan1.tif".
TEST_F(RealFfmpeg, PercentInNamesOpensExactlyTheNamedFile) {
  fs::create_directories(t / "src");
  fs::create_directories(t / "out");
  const fs::path named = t / "src/scan%d.tif";
  const std::string base = shell_quote((t / "base.jpg").string());
  // ImageMagick reads '%' in its own output names too: write a plain name, then rename.
  ASSERT_TRUE(tool("convert " + base + " -compress none " + shell_quote((t / "src/plain.tif").string())));
  fs::rename(t / "src/plain.tif", named);
  // These are the names the pattern yields for number 1, beside the source and beside both
  // outputs. They are 64x48 while the named file is 240x160, so a width tells which one was
  // opened. The "!" makes ImageMagick ignore the aspect ratio; without it the fit would be 64x43.
  const std::vector<fs::path> decoys = {t / "src/scan1.tif", t / "out/scan1.tif", t / "out/scan1.png"};
  for (const fs::path& decoy : decoys)
    ASSERT_TRUE(tool("convert " + base + " -resize 64x48! " + shell_quote(decoy.string())));
  const std::string before = *qv::read_file(named);

  EXPECT_EQ(qv::probe_dimensions_ffmpeg(named), (qv::Dimensions{240, 160}));
  auto img = qv::decode_special_format_ffmpeg(named);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 240u);

  struct Cell {
    json options;
    const char* out_name;
    int width;
  } cells[] = {
      {json::object(), "scan%d.tif", 240},
      {{{"outputFormat", "png"}, {"resizeMode", "width"}, {"resizeWidth", 120}}, "scan%d.png", 120},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.out_name);
    auto r = qv::testing::as_json(
        qv::compress_file(named.string(), "scan%d.tif", (t / "out").string(), qv::read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    const json& j = *r;
    EXPECT_EQ(fs::path(j["compressedFilePath"].get<std::string>()), t / "out" / c.out_name);
    EXPECT_EQ(j["dimensionsBefore"]["width"], 240);
    EXPECT_EQ(j["dimensionsAfter"]["width"], c.width);
    EXPECT_EQ(j["dimensionsAfter"]["height"], c.width * 2 / 3);
    // Written through to the named file, not to a sibling or a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "out" / c.out_name)));
  }
  EXPECT_EQ(*qv::read_file(named), before);
  EXPECT_EQ(names_in(t / "src"), (std::vector<std::string>{"scan%d.tif", "scan1.tif"}));
  EXPECT_EQ(names_in(t / "out"), (std::vector<std::string>{"scan%d.png", "scan%d.tif", "scan1.png", "scan1.tif"}));
  // The list of names cannot show whose pixels the decoy holds. Its width can: a full-size output
  // sent to the wrong file would have left 240 here.
  auto decoy = qv::open_image_file(t / "out/scan1.tif");
  ASSERT_TRUE(decoy.ok()) << decoy.error();
  EXPECT_EQ(decoy->width, 64u) << "a sibling was overwritten";
}
