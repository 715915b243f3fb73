// The TIFF route through compress_file with a scripted FFmpeg: which sources it
// takes, how each ending is reported, and what is left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "engine/output/replace_file.h"
#include "engine/pipeline/compress_file.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::json;
using qv::testing::FakeFfmpeg;
using qv::testing::names_in;
using qv::testing::TempDir;

namespace {

const char* kProbe = "Input #0, tiff_pipe, from 'photo.tif':\n  Stream #0:0: Video: tiff, rgb24, 640x480, 25 tbr\n";

struct Folders {
  TempDir t;
  FakeFfmpeg fake;
  fs::path src_dir = t / "src", out_dir = t / "out";
  std::string source_bytes = std::string(300, 's');
  Folders() {
    fs::create_directories(src_dir);
    fake.set_probe_text(kProbe);
  }
  fs::path source(const std::string& name) {
    std::ofstream(src_dir / name, std::ios::binary) << source_bytes;
    return src_dir / name;
  }
  // The encode runs of the fake (a probe ends with its input).
  size_t encodes() const {
    size_t n = 0;
    for (auto& c : fake.calls()) n += !is_probe(c);
    return n;
  }
  static bool is_probe(const std::vector<std::string>& c) { return c.size() >= 2 && c[c.size() - 2] == "-i"; }
};

}  // namespace

TEST(TiffRoute, SmallerResultIsDeliveredWithAnUnroundedSaving) {
  Folders s;
  auto src = s.source("photo.tif");
  s.fake.set_result(std::string(200, 'r'));
  auto r = qv::testing::as_json(
      qv::compress_file(src.string(), "photo.tif", s.out_dir.string(), qv::read_compression_options(json::object())));
  ASSERT_TRUE(r.ok()) << r.error();
  const json& j = *r;
  EXPECT_EQ(j["compressedFilePath"], (s.out_dir / "photo.tif").string());
  EXPECT_EQ(j["compressedFileSize"], 200);
  EXPECT_EQ(j["originalFileSize"], 300);
  EXPECT_DOUBLE_EQ(j["savedPercentage"].get<double>(), 100.0 / 3.0);
  EXPECT_EQ(j["skipped"], false);
  EXPECT_EQ(j["copiedAsIs"], false);
  EXPECT_EQ(j["reason"], "");
  EXPECT_EQ(j["dimensionsBefore"], (json{{"width", 640}, {"height", 480}, {"format", "tif"}}));
  EXPECT_EQ(j["dimensionsAfter"], (json{{"width", 640}, {"height", 480}, {"format", "tif"}}));
  EXPECT_EQ(j["originalFormat"], "tif");
  EXPECT_EQ(j["actualOutputFormat"], "tif");
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(*qv::read_file(s.out_dir / "photo.tif"), std::string(200, 'r'));
  EXPECT_EQ(*qv::read_file(src), s.source_bytes);
  EXPECT_EQ(s.encodes(), 1u);
}

TEST(TiffRoute, NotSmallerEndings) {
  struct Cell {
    const char* name;
    json options;
    bool in_place;
    size_t result_size;
    bool copied;
    std::string reported;          // relative to the temp folder
    std::vector<std::string> out;  // what the output folder holds
    std::uint64_t size;
    bool skipped;
  } cells[] = {
      {"same format, copy on", json::object(), false, 400, true, "out/photo.tif", {"photo.tif"}, 300, true},
      {"same format, copy off", {{"copyUncompressed", false}}, false, 400, false, "src/photo.tif", {}, 300, true},
      {"same format, copy on, in place", {{"outputMode", "inplace"}}, true, 400, true, "src/photo.tif", {}, 300, true},
      // A new format is kept although larger (smaller files only were not asked for): delivered, so not skipped.
      {"tif to tiff counts as a new format",
       {{"outputFormat", "tiff"}},
       false,
       400,
       false,
       "out/photo.tiff",
       {"photo.tiff"},
       400,
       false},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    Folders s;
    auto src = s.source("photo.tif");
    s.fake.set_result(std::string(c.result_size, 'r'));
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), "photo.tif", s.out_dir.string(), qv::read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    const json& j = *r;
    EXPECT_EQ(j["copiedAsIs"], c.copied);
    EXPECT_EQ(j["compressedFilePath"], (s.t / c.reported).string());
    EXPECT_EQ(j["compressedFileSize"], c.size);
    EXPECT_EQ(j["skipped"], c.skipped);
    EXPECT_EQ(j["savedPercentage"], 0.0);
    EXPECT_EQ(j["reason"], "Image already optimized");
    EXPECT_EQ(names_in(s.out_dir), c.out);
    EXPECT_EQ(names_in(s.src_dir), std::vector<std::string>{"photo.tif"}) << "no work file left beside the source";
    EXPECT_EQ(*qv::read_file(src), s.source_bytes);
    if (c.copied && !c.in_place) { EXPECT_EQ(*qv::read_file(s.out_dir / "photo.tif"), s.source_bytes); }
  }
}

// A cancel while the unchanged source is copied ends the file as cancelled, with no copy made.
TEST(TiffRoute, ACancelDuringTheCopyEndsTheFile) {
  Folders s;
  auto src = s.source("photo.tif");
  s.fake.set_result(std::string(400, 'r'));
  qv::CancelToken token;
  auto real = qv::replace_ops().open;
  // The source is opened through these ops only to be copied.
  qv::replace_ops().open = [&](const char* p, int flags, unsigned mode) {
    if (fs::path(p) == src && (flags & O_ACCMODE) == O_RDONLY) token.cancel();
    return real(p, flags, mode);
  };
  auto r = qv::compress_file(src.string(), "photo.tif", s.out_dir.string(),
                             qv::read_compression_options(json::object()), std::nullopt, &token);
  qv::reset_replace_ops();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_kind(), qv::ErrorKind::Cancelled);
  EXPECT_EQ(r.error(), "Compression cancelled");
  EXPECT_TRUE(!fs::exists(s.out_dir) || names_in(s.out_dir).empty());
  EXPECT_EQ(names_in(s.src_dir), std::vector<std::string>{"photo.tif"});
  EXPECT_EQ(*qv::read_file(src), s.source_bytes);
}

TEST(TiffRoute, InPlaceSmallerReplacesTheSource) {
  Folders s;
  auto src = s.source("photo.tif");
  s.fake.set_result(std::string(120, 'r'));
  auto r = qv::testing::as_json(
      qv::compress_file(src.string(), "photo.tif", "",
                        qv::read_compression_options({{"outputMode", "inplace"}, {"keepTimestamps", true}})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["compressedFilePath"], src.string());
  EXPECT_EQ(*qv::read_file(src), std::string(120, 'r'));
  EXPECT_EQ(names_in(s.src_dir), std::vector<std::string>{"photo.tif"});
}

TEST(TiffRoute, ConversionTargetsAndRoutesNotTaken) {
  {
    Folders s;
    auto src = s.source("photo.tif");
    s.fake.set_result(std::string(100, 'j'));
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), "photo.tif", s.out_dir.string(),
                          qv::read_compression_options({{"outputFormat", "jpg"}, {"quality", 90}})));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["compressedFilePath"], (s.out_dir / "photo.jpg").string());
    EXPECT_EQ((*r)["actualOutputFormat"], "jpg");
    auto calls = s.fake.calls();
    auto enc = std::find_if(calls.begin(), calls.end(), [](auto& c) { return !Folders::is_probe(c); });
    ASSERT_NE(enc, calls.end());
    EXPECT_EQ(std::vector<std::string>(enc->end() - 3, enc->end() - 1), (std::vector<std::string>{"-q:v", "6"}));
    // FFmpeg writes a work file of ours beside the output, never the output's name itself.
    const fs::path written = enc->back();
    EXPECT_EQ(written.parent_path(), s.out_dir);
    EXPECT_TRUE(qv::is_work_file_name(written.filename().string())) << written;
    EXPECT_EQ(written.extension(), ".jpg");
  }
  // No route for webp, no FFmpeg, and a failing FFmpeg: the general route decides, without a trace of the attempt.
  struct Cell {
    const char* name;
    json options;
    int how;
  } cells[] = {
      {"webp target", {{"outputFormat", "webp"}}, 0},
      {"no FFmpeg", json::object(), 1},
      {"FFmpeg fails", json::object(), 2},
      {"FFmpeg writes nothing", json::object(), 3},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    Folders s;
    auto src = s.source("photo.tiff");
    s.fake.set_result(std::string(10, 'r'));
    if (c.how == 1) FakeFfmpeg::uninstall();
    if (c.how == 2) s.fake.set_mode(FakeFfmpeg::Mode::Fail);
    if (c.how == 3) s.fake.set_mode(FakeFfmpeg::Mode::NoOutput);
    auto r = qv::testing::as_json(
        qv::compress_file(src.string(), "photo.tiff", s.out_dir.string(), qv::read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    // The source is no readable TIFF, so the general route preserves it as it is.
    EXPECT_EQ((*r)["reason"], qv::kUnreadableImageReason);
    EXPECT_FALSE(r->contains("actualOutputFormat"));
    auto kept = names_in(s.out_dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(qv::read_file(s.out_dir / kept[0]).value_or(""), s.source_bytes) << "never the partial FFmpeg output";
    size_t tried = 0;
    for (auto& call : s.fake.calls()) tried += std::find(call.begin(), call.end(), "-compression_algo") != call.end();
    EXPECT_EQ(tried, c.how >= 2 ? 1u : 0u);
  }
}
