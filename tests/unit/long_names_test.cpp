// Sources whose names take the whole 255 bytes a file name may have (a 251-byte stem and
// its extension) through every route: each output's work file and final name must still fit the limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "commands/video/compress_video.h"
#include "core/fs.h"
#include "engine/ffmpeg/locator.h"
#include "engine/output/output_paths.h"
#include "engine/pipeline/compress_file.h"
#include "mcp/tools.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

namespace fs = std::filesystem;
using qv::json;
using namespace qv::testing;

namespace {

// With a dot and a three-letter extension this makes 251 + 4 = 255 bytes, so anything added to the
// name goes over the limit.
const std::string kStem(251, 'n');

// Walks the whole tree, since a work file could be left beside the source as well as in the output
// folder. A folder that doesn't exist gives an empty list, because the iterator would throw on it.
std::vector<std::string> work_file_names_under(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (qv::is_work_file_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// Ties the short form to the functions that read it back: work_file_owner must still find the
// process id in it, and the sweep must still know it as a work file.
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
  // The last argument lowers the limit to 100 bytes, so a stem of 200 has to be shortened for it.
  EXPECT_LE(qv::work_file_name(std::string(200, 'n'), "jpg", 0, 100).size(), 100u);

  // The stale-file sweep takes both forms of a process that is gone, and neither of a live one.
  TempDir t;
  // A child that exits at once and is reaped gives the id of a process that is gone. It leaves by
  // _exit so that it doesn't run the test program's exit handlers, and without the waitpid it
  // would stay a zombie whose id still exists.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The parent serves as the live owner: it is running, and it is not the process that does the
  // sweep.
  const std::string dead = std::to_string(child), live = std::to_string(::getppid());
  // The first name has the short form, a dot and 16 characters before the marker; the second has
  // the long form with 200 bytes of the stem.
  const std::vector<std::string> stale = {".0123456789abcdef.qv-tmp-" + dead + "-1700000000000.jpg",
                                          "." + kStem.substr(0, 200) + ".qv-tmp-" + dead + "-1700000000000.jpg"};
  // The live process's file is younger than it: made by that process, not by an earlier one of its id.
  const std::vector<std::string> kept = {
      ".0123456789abcdef.qv-tmp-" + live + "-" + std::to_string(qv::now_ms()) + ".jpg", kStem + ".jpg"};
  for (const auto& n : stale) write(t / n, "x");
  for (const auto& n : kept) write(t / n, "x");
  // Just the two files of the dead child count. The plain 255-byte name in kept isn't a work file
  // and must stay too.
  EXPECT_EQ(qv::remove_stale_work_files(t.path()), 2u);
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(t.path()), sorted);
}

// Each row makes a source in a folder of its own, sends it through compress_file and looks for the
// member that marks the route. The delivered name must equal the source's byte for byte, because
// it fits as it stands and these rows add no suffix.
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
  // Both flags are written out in each row, because the members are filled in order and expect
  // comes after them.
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
         // FFmpeg turns a passing JPEG into a TIFF with raw pixels, and the JPEG is removed so
         // that the folder holds the source alone. An ASSERT inside a lambda leaves just the
         // lambda, so the row goes on after a failure here.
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
    // Guards the premise of the row: an extension of another length would no longer put the name
    // right at the limit.
    ASSERT_EQ(name.size(), 255u);
    const fs::path src = t / "src" / name;
    fs::create_directories(src.parent_path());
    row.make(src);
    json opts = row.options;
    // In place takes both this option and an empty output folder in the call below.
    if (row.in_place) opts["outputMode"] = "inplace";
    auto r = as_json(qv::compress_file(src.string(), name, row.in_place ? "" : (t / "out").string(),
                                       qv::read_compression_options(opts)));
    ASSERT_TRUE(r.ok()) << r.error();
    // Checks that the member is there, not its value, so "copiedAsIs" says nothing here about
    // whether the file was copied.
    EXPECT_TRUE(r->contains(row.expect)) << r->dump();
    const fs::path delivered = (row.in_place ? t / "src" : t / "out") / name;
    EXPECT_EQ((*r)["compressedFilePath"], delivered.string()) << r->dump();
    EXPECT_TRUE(fs::is_regular_file(delivered));
    EXPECT_EQ((*r)["compressedFileSize"], fs::file_size(delivered));
    // The search starts at the root of the temporary folder, so it covers the source's folder and
    // the output folder in one go.
    EXPECT_TRUE(work_file_names_under(t.path()).empty());
  }
}

TEST(LongNames, VideoDeliversA255ByteName) {
  // The override is reset before the lookup, so that one set elsewhere in this process doesn't
  // decide what is found.
  qv::set_ffmpeg_env_override(std::nullopt);
  auto ffmpeg = qv::find_ffmpeg();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg on this machine";
  TempDir t;
  const std::string name = kStem + ".mp4";
  const fs::path src = t / "src" / name;
  // Lossless H.264 (-qp 0) gives a source that is large for its content and leaves the compression
  // something to gain.
  auto made = make_lavfi_clip(*ffmpeg, src, {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}, "1", "96x64");
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  auto r = flat(
      qv::compress_video(nullptr, src.string(), (t / "out").string(), qv::read_compression_options(json::object())));
  // A rejected call and a finished call without success are separate outcomes, so both are
  // checked.
  ASSERT_FALSE(r.rejects_call) << r.error.text;
  EXPECT_TRUE(r.success) << json(r).dump();
  EXPECT_EQ(r.compressed_file_path, (t / "out" / name).string());
  EXPECT_TRUE(fs::is_regular_file(t / "out" / name));
  EXPECT_TRUE(work_file_names_under(t.path()).empty());
}

TEST(LongNames, NamesCutAtACharacterBoundary) {
  // "nn" and three-byte characters: a cut never lands inside one, and "_compressed" stays.
  std::string euros = "nn";
  for (int i = 0; i < 4; ++i) euros += "\xE2\x82\xAC";
  // The stem has 2 + 4 x 3 = 14 bytes, 18 with the extension, and passes through whole.
  EXPECT_EQ(qv::fitted_name(euros, 0, ".jpg", 255), euros + ".jpg");
  // The extension takes 4 of the 12 bytes and leaves 8, which "nn" and two characters fill
  // exactly.
  EXPECT_EQ(qv::fitted_name(euros, 0, ".jpg", 12), "nn\xE2\x82\xAC\xE2\x82\xAC.jpg");
  // Of 11 bytes 7 are left. "nn" and one character make 5, a second would need 8, so the name
  // stops at 9 bytes instead of splitting it.
  EXPECT_EQ(qv::fitted_name(euros, 0, ".jpg", 11), "nn\xE2\x82\xAC.jpg");
  // The suffix (11), " (2)" (4) and ".webp" (5) take 20 of the 26 bytes. The 6 left hold "nn" and
  // one character: the cut falls before the suffix, not at the end.
  EXPECT_EQ(qv::fitted_name(euros + "_compressed", 2, ".webp", 26), "nn\xE2\x82\xAC_compressed (2).webp");
  EXPECT_EQ(qv::fitted_name("photo_compressed", 1, ".jpg", 255), "photo_compressed (1).jpg");
}

// A 251-byte stem whose output name grows by "_compressed", a longer extension or a clash's
// " (N)": every route delivers under a name of at most 255 bytes, valid UTF-8, that begins
// with the stem's start and keeps the extension (and the suffix when one is added).
TEST(LongNames, FinalNamesGrownBySuffixExtensionOrClashFitTheLimit) {
  qv::set_ffmpeg_env_override(std::nullopt);
  const auto ffmpeg = qv::find_ffmpeg();
  auto photo = [] { return jpeg_bytes(noisy_pixels(160, 120, 3, 2), 160, 120, 3, 100); };
  // Encoded at quality 5, below the 30 that its row asks for, so that the row gets an unchanged
  // copy.
  auto poor = [] { return jpeg_bytes(noisy_pixels(64, 48, 3, 3), 64, 48, 3, 5); };
  // A failure becomes an object with "error", so the later check for "compressedFilePath" fails
  // and prints the reason.
  auto file = [](const fs::path& src, const fs::path& out, const json& opts) {
    const std::string name = src.filename().string();
    auto r = as_json(qv::compress_file(src.string(), name, out.string(), qv::read_compression_options(opts)));
    return r.ok() ? *r : json{{"error", r.error()}};
  };
  auto video = [](const fs::path& src, const fs::path& out, const json& opts) {
    auto r = qv::video_call_answer(
        qv::compress_video(nullptr, src.string(), out.string(), qv::read_compression_options(opts)),
        qv::video_result_name(src.string()));
    return r.ok() ? *r : json{{"error", r.error()}};
  };
  struct Row {
    const char* route;
    const char* ext;      // the source's
    const char* out_ext;  // the outputs'
    std::function<void(const fs::path&)> make;
    json options;
    // Folder writes to a separate folder, Beside to the source's own, InPlace passes no folder at
    // all, and Batch sends two sources of one name through batch_compress.
    enum { Folder, Beside, InPlace, Batch } where;
    int runs;     // 2: the second output clashes with the first
    bool suffix;  // the outputs end with "_compressed"
    bool video = false;
  };
  // 251 is 2 + 83 x 3, so the two ASCII letters are what lets three-byte characters fill the stem
  // exactly.
  std::string utf8_stem = "nn";
  while (utf8_stem.size() < 251) utf8_stem += "\xE2\x82\xAC";
  ASSERT_EQ(utf8_stem.size(), 251u);
  const json drop_name = {{"keepOriginalFilename", false}};
  auto tiff = [&](const fs::path& p) {
    write(p.parent_path() / "in.jpg", photo());
    ASSERT_EQ(run_quiet("ffmpeg -v error -y -i " + shell_quote((p.parent_path() / "in.jpg").string()) +
                        " -compression_algo raw " + shell_quote(p.string())),
              0);
    fs::remove(p.parent_path() / "in.jpg");
  };
  const std::vector<Row> rows = {
      {"image to another format",
       "jpg",
       "webp",
       [&](const fs::path& p) { write(p, photo()); },
       {{"outputFormat", "webp"}, {"keepOriginalFilename", false}},
       Row::Folder,
       1,
       true},
      {"image beside its source, twice", "jpg", "jpg", [&](const fs::path& p) { write(p, photo()); }, json::object(),
       Row::Beside, 2, true},
      {"image in place to another format",
       "jpg",
       "webp",
       [&](const fs::path& p) { write(p, photo()); },
       {{"outputFormat", "webp"}, {"outputMode", "inplace"}},
       Row::InPlace,
       1,
       false},
      {"pdf", "pdf", "pdf",
       [&](const fs::path& p) {
         write_pdf(p, {{photo(), 160, 120}});
       },
       drop_name, Row::Folder, 1, true},
      {"pdf beside its source, twice", "pdf", "pdf",
       [&](const fs::path& p) {
         write_pdf(p, {{photo(), 160, 120}});
       },
       json::object(), Row::Beside, 2, true},
      {"unchanged copy beside its source, twice",
       "jpg",
       "jpg",
       [&](const fs::path& p) { write(p, poor()); },
       {{"quality", 30}},
       Row::Beside,
       2,
       true},
      {"tiff", "tif", "tif", tiff, drop_name, Row::Folder, 1, true},
      {"video beside its source, twice", "mp4", "mp4",
       [&](const fs::path& p) {
         auto made = make_lavfi_clip(*ffmpeg, p, {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}, "1", "96x64");
         ASSERT_TRUE(made.ok() && made->success());
       },
       json::object(), Row::Beside, 2, true, true},
      {"batch of two sources of one name", "jpg", "jpg", [&](const fs::path& p) { write(p, photo()); }, json::object(),
       Row::Batch, 2, false},
  };
  // The ASCII stem can be cut at any byte, the other just at every third, so the second round
  // catches a cut that ignores characters.
  for (const std::string& stem : {kStem, utf8_stem}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.route) + (stem == kStem ? " (ASCII)" : " (UTF-8)"));
      if (!ffmpeg && (row.video || std::string(row.ext) == "tif")) continue;
      TempDir t;
      const std::string name = stem + "." + row.ext;
      ASSERT_EQ(name.size(), 255u);
      const fs::path src = t / "src" / name;
      fs::create_directories(src.parent_path());
      fs::path dest = t / "out";
      std::vector<json> results;
      if (row.where == Row::Batch) {
        // Both sources have the full 255-byte name. In the one output folder the second needs "
        // (N)" and must give up part of its stem for it.
        for (const char* sub : {"a", "b"}) {
          fs::create_directories(t / "src" / sub);
          row.make(t / "src" / sub / name);
        }
        auto r = qv::mcp::batch_compress(
            json{{"inputDir", (t / "src").string()}, {"outputDir", dest.string()}, {"recursive", true}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ((*r)["failed"], 0) << r->dump();
        for (const auto& e : (*r)["results"]) results.push_back(e);
      } else {
        row.make(src);
        if (row.where != Row::Folder) dest = src.parent_path();
        // An empty path is what goes with the in-place option; dest still names the source's
        // folder, where the output is looked for.
        const fs::path out = row.where == Row::InPlace ? fs::path() : dest;
        // The second run finds the first run's output in place and has to take another name.
        for (int i = 0; i < row.runs; ++i)
          results.push_back(row.video ? video(src, out, row.options) : file(src, out, row.options));
      }
      std::set<std::string> outputs;
      // Where outputs land beside the source, the source itself is left out by its name; in a
      // separate folder each regular file counts.
      for (const auto& n : names_in(dest))
        if ((dest != src.parent_path() || n != name) && fs::is_regular_file(dest / n)) outputs.insert(n);
      // A second run that overwrote the first output would leave one name here instead of two.
      EXPECT_EQ(outputs.size(), static_cast<std::size_t>(row.runs));
      for (const auto& n : outputs) {
        EXPECT_LE(n.size(), 255u) << n;
        EXPECT_TRUE(qv::is_valid_utf8(n)) << n;
        // 152 is 2 + 50 x 3, a character boundary in the UTF-8 stem too. It is the least of the
        // stem that must survive, not the exact length kept.
        EXPECT_EQ(n.rfind(stem.substr(0, 152), 0), 0u) << n;
        EXPECT_EQ(fs::path(n).extension().string(), std::string(".") + row.out_ext) << n;
        // Holds for a clash's name as well: the number after "_compressed" must not hide the
        // suffix.
        EXPECT_EQ(qv::is_compressed_output_stem(fs::path(n).stem().string()), row.suffix) << n;
      }
      for (const auto& r : results) {
        ASSERT_TRUE(r.contains("compressedFilePath")) << r.dump();
        const fs::path p = r["compressedFilePath"].get<std::string>();
        EXPECT_EQ(p.parent_path(), dest) << r.dump();
        // Ties the answer to the disk: the reported name must be one of the files found, not the
        // name before shortening.
        EXPECT_EQ(outputs.count(p.filename().string()), 1u) << r.dump();
      }
      EXPECT_TRUE(work_file_names_under(t.path()).empty());
      // In place the source may give way to its output, and a batch row writes its sources under
      // "a" and "b", so src is checked for the other rows.
      if (row.where != Row::InPlace && row.where != Row::Batch) { EXPECT_TRUE(fs::is_regular_file(src)); }
    }
  }
}
