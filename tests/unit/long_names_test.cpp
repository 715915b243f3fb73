// Sources whose names take the whole 255 bytes a file name may have (a 251-byte stem and
// its extension) through every route: each output's work file must still fit the limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "commands/video/compress_video.h"
#include "core/fs.h"
#include "engine/ffmpeg/locator.h"
#include "engine/pipeline/compress_file.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"

namespace fs = std::filesystem;
using qv::json;
using namespace qv::testing;

namespace {

const std::string kStem(251, 'n');

std::vector<std::string> work_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (qv::is_work_file_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(LongNames, ShortWorkNameKeepsThePatternAndItsOwner) {
  const std::string long_name = qv::work_file_name(kStem, "jpg", 3);
  EXPECT_LE(long_name.size(), 255u);
  EXPECT_EQ(long_name.front(), '.');
  EXPECT_EQ(long_name.find(kStem), std::string::npos);
  EXPECT_EQ(qv::work_file_owner(long_name), static_cast<long>(::getpid()));
  EXPECT_EQ(long_name.substr(long_name.size() - 4), ".jpg");
  // Different stems, different short names; a stem that fits keeps the long form.
  EXPECT_NE(long_name.substr(0, 17), qv::work_file_name(std::string(251, 'm'), "jpg", 3).substr(0, 17));
  EXPECT_EQ(qv::work_file_name("holiday", "jpg").rfind(".holiday.qv-tmp-", 0), 0u);
  EXPECT_LE(qv::work_file_name(std::string(200, 'n'), "jpg", 0, 100).size(), 100u);

  // The stale-file sweep takes both forms of a process that is gone, and neither of a live one.
  TempDir t;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string dead = std::to_string(child), live = std::to_string(::getppid());
  const std::vector<std::string> stale = {".0123456789abcdef.qv-tmp-" + dead + "-1700000000000.jpg",
                                          "." + kStem.substr(0, 200) + ".qv-tmp-" + dead + "-1700000000000.jpg"};
  const std::vector<std::string> kept = {".0123456789abcdef.qv-tmp-" + live + "-1700000000000.jpg", kStem + ".jpg"};
  for (const auto& n : stale) write(t / n, "x");
  for (const auto& n : kept) write(t / n, "x");
  EXPECT_EQ(qv::remove_stale_work_files(t.path()), 2u);
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(t.path()), sorted);
}

TEST(LongNames, EveryRouteDeliversA255ByteName) {
  const bool have_ffmpeg = qv::find_ffmpeg().has_value();
  auto photo = [] { return jpeg_bytes(noisy_pixels(160, 120, 3, 2), 160, 120, 3, 100); };
  struct Row {
    const char* route;
    const char* ext;
    std::function<void(const fs::path&)> make;
    json options;
    bool in_place = false;
    bool needs_ffmpeg = false;
    const char* expect;  // a member of the result that shows the route taken
  };
  const std::vector<Row> rows = {
      {"image", "jpg", [&](const fs::path& p) { write(p, photo()); }, json::object(), false, false,
       "actualOutputFormat"},
      {"image in place", "jpg", [&](const fs::path& p) { write(p, photo()); }, json::object(), true, false,
       "actualOutputFormat"},
      {"pdf", "pdf",
       [&](const fs::path& p) {
         write_pdf(p, {{photo(), 160, 120}});
       },
       json::object(), false, false, "copiedAsIs"},
      {"unchanged copy",
       "jpg",
       [&](const fs::path& p) { write(p, jpeg_bytes(noisy_pixels(64, 48, 3, 3), 64, 48, 3, 5)); },
       {{"quality", 30}},
       false,
       false,
       "copiedAsIs"},
      {"tiff", "tif",
       [&](const fs::path& p) {
         write(p.parent_path() / "in.jpg", photo());
         ASSERT_EQ(run_quiet("ffmpeg -v error -y -i " + shell_quote((p.parent_path() / "in.jpg").string()) +
                             " -compression_algo raw " + shell_quote(p.string())),
                   0);
         fs::remove(p.parent_path() / "in.jpg");
       },
       json::object(), false, true, "copiedAsIs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.route);
    if (row.needs_ffmpeg && !have_ffmpeg) continue;
    TempDir t;
    const std::string name = kStem + "." + row.ext;
    ASSERT_EQ(name.size(), 255u);
    const fs::path src = t / "src" / name;
    fs::create_directories(src.parent_path());
    row.make(src);
    json opts = row.options;
    if (row.in_place) opts["outputMode"] = "inplace";
    auto r = as_json(qv::compress_file(src.string(), name, row.in_place ? "" : (t / "out").string(), opts));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->contains(row.expect)) << r->dump();
    const fs::path delivered = (row.in_place ? t / "src" : t / "out") / name;
    EXPECT_EQ((*r)["compressedFilePath"], delivered.string()) << r->dump();
    EXPECT_TRUE(fs::is_regular_file(delivered));
    EXPECT_EQ((*r)["compressedFileSize"], fs::file_size(delivered));
    EXPECT_TRUE(work_files_in(t.path()).empty());
  }
}

TEST(LongNames, VideoDeliversA255ByteName) {
  qv::set_ffmpeg_env_override(std::nullopt);
  auto ffmpeg = qv::find_ffmpeg();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg on this machine";
  TempDir t;
  const std::string name = kStem + ".mp4";
  const fs::path src = t / "src" / name;
  auto made = make_lavfi_clip(*ffmpeg, src, {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}, "1", "96x64");
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  auto r = qv::compress_video(nullptr, src.string(), (t / "out").string(), json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success) << json(*r).dump();
  EXPECT_EQ(r->compressed_file_path, (t / "out" / name).string());
  EXPECT_TRUE(fs::is_regular_file(t / "out" / name));
  EXPECT_TRUE(work_files_in(t.path()).empty());
}
