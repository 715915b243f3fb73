// What must hold whatever happens to a run: outputs reach their names only whole, through a
// work file of their own, never through a link planted there, never over another file;
// our work files are never sources; keep rules, times, permissions, encryption and
// cancellation are honoured right up to the delivery; a file never blocks the tool server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "commands/compression/compress_images.h"
#include "commands/file_ops/scan.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/codecs/codecs.h"
#include "engine/output/replace_file.h"
#include "engine/pipeline/compress_file.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "services/history_store.h"
#include "unit/support/fake_app.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/file_result.h"
#include "unit/support/files.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/photos.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeFfmpeg;
using testing::names_in;
using testing::ScopedHome;
using testing::TempDir;
using testing::write;

using qv::testing::slurp;

using qv::testing::encoded;
// A full-colour PNG of a photo-like picture: as JPEG it is far smaller.
std::string photo_png(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
  return encoded(testing::ramp_photo(w, h, seed), ImageFormat::PNG, 0);
}
using qv::testing::photo_jpeg;

using qv::testing::shrinking_pdf;

// A bilevel fax page with CCITT Group 4 compression: tiny, and many times larger as a JPEG.
void g4_tiff(const fs::path& p, std::uint32_t w = 1728, std::uint32_t h = 400) {
  // ASSERT_NE needs a void function and returns only from this helper, so after a failure here the
  // calling test still goes on.
  TIFF* t = TIFFOpen(p.c_str(), "w");
  ASSERT_NE(t, nullptr);
  // libtiff fixes the directory when the first data is written, so every tag has to be set before
  // the scanline loop.
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  // With MINISWHITE a zero bit is white, so a row byte of 0 is blank paper and each set bit is
  // ink.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  // The whole page becomes a single strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // One bit per pixel, rounded up to whole bytes: a width of 1728 gives (1728 + 7) / 8 = 216 bytes
  // a row.
  std::vector<unsigned char> row((w + 7) / 8);
  // The first 10 of every 24 rows carry ink and the rest stay blank. At y = 0, byte x = 0 gives 0
  // % 5 = 0 and becomes 0x3C, four black pixels; x = 1 gives 7 % 5 = 2 and stays white. At y = 24
  // the added 1 moves the pattern, so x = 2, blank on the first line, gets ink (15 % 5 = 0).
  for (std::uint32_t y = 0; y < h; ++y) {
    // Lines of "text": short black runs on white.
    for (std::uint32_t x = 0; x < row.size(); ++x)
      row[x] = (y % 24 < 10 && (x * 7 + y / 24) % 5 < 2) ? static_cast<unsigned char>(0x3C ^ (x & 0x18)) : 0;
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing flushes the strip and writes the directory; before this the file cannot be read as a
  // TIFF.
  TIFFClose(t);
}

using qv::testing::work_files_in;

// Whole seconds only. A missing file answers 0, which shows up as a mismatch against the time a
// test expects.
std::time_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
}
using qv::testing::mode_of;
void set_mtime(const fs::path& p, std::time_t t) {
  // Sets access and modification time alike, with no nanoseconds, so comparing through mtime_of
  // loses nothing.
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The id of a process that has just ended.
long gone_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushing that the forked copy of the test process
  // would otherwise run a second time.
  if (pid == 0) ::_exit(0);
  // The child has to be reaped: until it is waited for it stays a zombie, and its id still counts
  // as an existing process.
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

using qv::testing::self_exe;

BatchHooks quiet_hooks() {
  // Starts from the default hooks and empties three of them, so the batches here keep every other
  // default. A test may still add its own, as the cancellation test does with on_jobs_finished.
  BatchHooks h = default_batch_hooks();
  h.read_user = nullptr;
  h.append_history = nullptr;
  h.start_upload = nullptr;
  return h;
}

json entries_of(const fs::path& folder) {
  // Starts as an array, so an empty folder gives [] and not null. The entries come from the same
  // walker the product uses, so a work file it leaves out never gets into a batch built here.
  json files = json::array();
  for (const auto& f : walk_media_folder(folder.string(), true))
    files.push_back({{"path", f.path}, {"name", f.name}, {"size", f.size}});
  return files;
}

// ---------------------------------------------------------------- one way to deliver a file

TEST(DataSafety, LinksPlantedAtOutputNamesAreReplacedNeverFollowed) {
  struct Cell {
    const char* route;
    const char* source;
    json options;
    const char* output;  // the name in the output folder
  } cells[] = {
      {"image", "p.png", {{"outputFormat", "jpeg"}}, "p.jpeg"},
      {"pdf", "p.pdf", json::object(), "p.pdf"},
      {"tiff", "p.tif", json::object(), "p.tif"},
      {"unchanged copy", "p.jpg", {{"quality", 30}}, "p.jpg"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.route);
    TempDir t;
    FakeFfmpeg fake;
    // Serves the TIFF row: the fake result of 100 bytes is smaller than the 300-byte source, so it
    // is worth delivering.
    fake.set_probe_text("  Stream #0:0: Video: tiff, rgb24, 64x48\n");
    fake.set_result(std::string(100, 'r'));
    const fs::path src = t / "src" / c.source, out = t / "out";
    fs::create_directories(src.parent_path());
    fs::create_directories(out);
    // The TIFF row can use filler bytes because the fake FFmpeg supplies both the probe text and
    // the result. The last row's JPEG is encoded at quality 5, so compressing it again at 30 gains
    // nothing and the source itself is copied.
    if (std::string(c.route) == "pdf") shrinking_pdf(src);
    else if (std::string(c.route) == "tiff") write(src, std::string(300, 't'));
    else if (std::string(c.route) == "image") write(src, photo_png(96, 72));
    else write(src, encoded(testing::ramp_photo(96, 72, 1), ImageFormat::JPEG, 5));
    write(t / "victim", "VICTIM");
    // The link sits at exactly the name the output will ask for; a plain open for writing there
    // would go through it and truncate the victim.
    fs::create_symlink(t / "victim", out / c.output);

    auto r = testing::as_json(compress_file(src.string(), c.source, out.string(), read_compression_options(c.options)));
    ASSERT_TRUE(r.ok()) << r.error();
    // The planted link must not push the output to a numbered name either: it is replaced where it
    // stands.
    EXPECT_EQ((*r)["compressedFilePath"], (out / c.output).string());
    EXPECT_EQ(slurp(t / "victim"), "VICTIM") << "the link's target was written";
    EXPECT_FALSE(fs::is_symlink(out / c.output));
    EXPECT_GT(fs::file_size(out / c.output), 0u);
    EXPECT_TRUE(work_files_in(t.path()).empty());
  }
}

TEST(DataSafety, NothingAppearsUnderTheFinalNameUntilTheFileIsWhole) {
  // Whenever the delivery takes up a finished work file, the final name must still be free.
  struct Cell {
    const char* source;
    json options;
    const char* output;
  } cells[] = {
      {"p.png", {{"outputFormat", "jpeg"}}, "p_compressed.jpeg"},  // beside its source...
      {"q.pdf", json::object(), "q_compressed.pdf"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.source);
    TempDir t;
    const fs::path src = t / c.source;
    if (fs::path(c.source).extension() == ".pdf") shrinking_pdf(src);
    else write(src, photo_png(96, 72));
    json opts = c.options;
    // Asks for the _compressed name. The output folder is the source's own folder here, so work
    // file, source and output all live side by side.
    opts["keepOriginalFilename"] = false;
    std::vector<std::string> seen;
    // The real operation is kept and called by the wrapper, so the delivery runs unchanged while
    // it is being watched.
    auto real = replace_ops().open;
    const fs::path final_path = t / c.output;
    replace_ops().open = [&](const char* p, int flags, unsigned mode) {
      // An open without O_CREAT means the work file already exists, so this is the delivery taking
      // it up and not its creation. Asking for symlink_status makes even a dangling link at the
      // final name count as taken.
      if (is_work_file_name(fs::path(p).filename().string()) && !(flags & O_CREAT))
        seen.push_back(fs::exists(fs::symlink_status(final_path)) ? "taken" : "free");
      return real(p, flags, mode);
    };
    auto r = testing::as_json(compress_file(src.string(), c.source, t.path().string(), read_compression_options(opts)));
    // Comes before the assertions: a failing ASSERT leaves the test at once, and the shared hook
    // would then keep references to locals that are gone.
    reset_replace_ops();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["compressedFilePath"], final_path.string());
    // Without this the loop below would pass on an empty list, as it would if the delivery no
    // longer went through the hook.
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_EQ(s, "free");
  }
}

// Lowers the largest file this process may write for the scope; a write beyond it fails with EFBIG.
class FileSizeLimit {
 public:
  // The limit and the signal handling belong to the whole process, so while an object lives the
  // writes of every thread are bounded, not just those of the code under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; once it is ignored, the write returns EFBIG and the
    // code can report it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit goes down. The hard limit stays, which is what lets the destructor raise
    // the soft one again without special rights.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is lifted before the old handler returns, so no write can meet the low limit while
  // the signal could still end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(DataSafety, AFullDiskSaysSoAndLeavesNothingHalfWritten) {
  struct Cell {
    const char* source;
    bool in_place;
    json options;
    const char* final_name;  // what must not appear (folder output)
  } cells[] = {
      {"photo.png", false, {{"outputFormat", "jpeg"}}, "photo.jpeg"},
      {"photo.png", true, {{"outputFormat", "jpeg"}}, nullptr},
      {"doc.pdf", false, json::object(), "doc.pdf"},
      {"doc.pdf", true, json::object(), nullptr},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(std::string(c.source) + (c.in_place ? " in place" : " to a folder"));
    TempDir t;
    const fs::path src = t / "src" / c.source, out = t / "out";
    fs::create_directories(src.parent_path());
    fs::create_directories(out);
    if (fs::path(c.source).extension() == ".pdf") shrinking_pdf(src);
    else write(src, photo_png(200, 150));
    const std::string before = slurp(src);
    json opts = c.options;
    if (c.in_place) opts["outputMode"] = "inplace";
    // Declared outside the block so that it outlives the limit; the empty error is only a starting
    // value that the call replaces.
    Result<FileCompressionResult> r = make_error("");
    {
      // 2048 bytes is less than any of these outputs needs. The scope holds the call alone, so the
      // checks and the test framework's own output are written without the limit.
      FileSizeLimit limit(2048);
      r = compress_file(src.string(), c.source, c.in_place ? "" : out.string(), read_compression_options(opts));
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Could not write the output file"), std::string::npos) << r.error();
    // 27 is EFBIG on Linux: the system's own reason has to reach the message.
    EXPECT_NE(r.error().find("File too large (os error 27)"), std::string::npos) << r.error();
    // A failed write must not be reported as if the source could not be read as a picture.
    EXPECT_EQ(r.error().find("decode"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(src), before) << "the source is whole";
    // The in-place rows have no output folder to look into; the listing of the source folder below
    // covers them.
    if (c.final_name) { EXPECT_FALSE(fs::exists(out / c.final_name)); }
    // Catches a leftover beside the source too, such as a photo.jpeg from the in-place row.
    EXPECT_EQ(names_in(src.parent_path()), std::vector<std::string>{c.source});
    EXPECT_TRUE(work_files_in(t.path()).empty());
  }
}

// ---------------------------------------------------------------- work files are never sources

TEST(DataSafety, WorkFilesAreNeverSourcesAndStaleOnesGo) {
  TempDir t;
  const fs::path dir = t / "in";
  fs::create_directories(dir);
  write(dir / "p.png", photo_png(64, 48));
  const std::string jpeg = photo_jpeg(64, 48);
  // A work file's name carries the id of the process that made it and a time in milliseconds. This
  // id belongs to a process that has ended, which makes the file stale.
  const std::string stale = ".p.qv-tmp-" + std::to_string(gone_pid()) + "-1700000000000.jpg";
  // Pid 1 never goes; the file is younger than it, so the id was not reused since.
  const std::string live = ".p.qv-tmp-1-" + std::to_string(now_ms()) + ".jpg";
  write(dir / stale, jpeg);
  write(dir / live, jpeg);

  auto walked = walk_media_folder(dir.string(), true);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].name, "p.png");
  // The stale file is also passed by its own path, so naming a work file directly does not make it
  // a source: two inputs still give one file.
  EXPECT_EQ(scan_paths({dir.string(), (dir / stale).string()}, true).size(), 1u);
  // Writes to another folder, so both work files are still in place for the batch below.
  auto listed = mcp::batch_compress(json{{"inputDir", dir.string()}, {"outputDir", (t / "out").string()}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ((*listed)["totalFiles"], 1);

  // A batch that writes into the folder removes the work files whose process is gone.
  testing::FakeApp app;
  // The folder is input and output at once here, so the clearing of stale work files happens among
  // the user's own files and has to spare p.png and the live one.
  auto r = compress_images(&app, entries_of(dir), dir.string(), json{{"outputFormat", "jpeg"}}, quiet_hooks());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["failedCompressionsCount"], 0);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_TRUE(fs::exists(dir / live)) << "another running process's work file stays";
}

// ---------------------------------------------------------------- the TIFF route's keep rule

TEST(DataSafety, TiffRouteKeepsTheSourceForALargerResult) {
  struct Cell {
    const char* name;
    bool in_place;
    bool only_if_smaller;
    bool delivered;
  } cells[] = {
      {"in place, smaller only", true, true, false},
      {"folder, smaller only", false, true, false},
      {"folder, a new format may grow", false, false, true},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeFfmpeg fake;
    fake.set_probe_text("  Stream #0:0: Video: tiff, monow, 1728x400\n");
    const fs::path src = t / "src/fax.tif", out = t / "out";
    fs::create_directories(src.parent_path());
    g4_tiff(src);
    const std::string before = slurp(src);
    // Sized from the real source, so the result is 33 times as large whatever the fax compresses
    // to: 1,000 bytes would give 33,000.
    fake.set_result(std::string(before.size() * 33, 'j'));
    json opts = {{"outputFormat", "jpeg"}, {"onlyIfSmaller", c.only_if_smaller}};
    if (c.in_place) opts["outputMode"] = "inplace";
    auto r = testing::as_json(
        compress_file(src.string(), "fax.tif", c.in_place ? "" : out.string(), read_compression_options(opts)));
    ASSERT_TRUE(r.ok()) << r.error();
    // In the first two rows the larger result is thrown away and the run counts as skipped. In the
    // third, onlyIfSmaller is off and the format changes, so the same result is delivered.
    EXPECT_EQ((*r)["skipped"], !c.delivered) << "a delivered result is never reported as skipped";
    EXPECT_EQ(slurp(src), before) << "the source stays";
    // Holds in all three rows: in place nothing is delivered, and the folder rows write elsewhere.
    EXPECT_FALSE(fs::exists(t / "src/fax.jpeg"));
    if (c.delivered) {
      EXPECT_EQ((*r)["compressedFilePath"], (out / "fax.jpeg").string());
      EXPECT_EQ((*r)["compressedFileSize"], before.size() * 33);
    } else if (c.in_place) {
      // When the source is kept in place, the answer describes the source itself, with its path
      // and its size, and not the rejected result.
      EXPECT_EQ((*r)["compressedFilePath"], src.string());
      EXPECT_EQ((*r)["compressedFileSize"], before.size());
    } else {
      // The unchanged copy keeps the source's extension, so bytes and name agree.
      EXPECT_EQ((*r)["compressedFilePath"], (out / "fax.tif").string());
      EXPECT_EQ(names_in(out), std::vector<std::string>{"fax.tif"});
      EXPECT_EQ(slurp(out / "fax.tif"), before);
    }
    EXPECT_TRUE(work_files_in(t.path()).empty());
  }
}

TEST(DataSafety, FaxScanInPlaceWithThePagesDefaultsWithRealFfmpeg) {
  // Drops any override, so that the search below looks for an installed FFmpeg.
  set_ffmpeg_env_override(std::nullopt);
  if (!find_ffmpeg()) GTEST_SKIP() << "no FFmpeg on this machine";
  TempDir t;
  const fs::path src = t / "fax.tif";
  g4_tiff(src);
  const std::string before = slurp(src);
  auto r = testing::as_json(compress_file(
      src.string(), "fax.tif", "",
      read_compression_options({{"outputMode", "inplace"}, {"outputFormat", "jpeg"}, {"onlyIfSmaller", true}})));
  ASSERT_TRUE(r.ok()) << r.error();
  // The same rule as with the fake, now with a real conversion: the Group 4 page grows as a JPEG,
  // so the source has to stay.
  EXPECT_EQ((*r)["skipped"], true);
  EXPECT_EQ((*r)["compressedFilePath"], src.string());
  EXPECT_EQ(slurp(src), before);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"fax.tif"});
}

// ---------------------------------------------------------------- the folder batch tool

TEST(DataSafety, FolderBatchNeverOverwritesItsOwnSources) {
  TempDir t;
  const fs::path in = t / "in";
  write(in / "p.jpg", photo_jpeg(160, 120, 1));
  write(in / "sub/p.jpg", photo_jpeg(200, 150, 2));
  const std::string sub_before = slurp(in / "sub/p.jpg");
  // The output folder lies inside the input folder and already holds a p.jpg, the very name the
  // output for in/p.jpg would take.
  auto r =
      mcp::batch_compress(json{{"inputDir", in.string()}, {"outputDir", (in / "sub").string()}, {"recursive", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["totalFiles"], 1) << "the output folder is not walked";
  EXPECT_EQ(slurp(in / "sub/p.jpg"), sub_before);
  ASSERT_EQ((*r)["results"].size(), 1u);
  // The name is taken by a file that was there before, so the output is numbered and does not
  // replace it.
  EXPECT_EQ((*r)["results"][0]["compressedFilePath"], (in / "sub/p (1).jpg").string());

  // Two sources of one folder asking for the same output name.
  const fs::path two = t / "two";
  write(two / "p.jpg", photo_jpeg(96, 72, 3));
  write(two / "p.png", photo_png(96, 72, 4));
  // No output folder is given, so the results land beside the sources, and both p.jpg and p.png
  // ask for p.webp.
  auto w = mcp::batch_compress(json{{"inputDir", two.string()}, {"outputFormat", "webp"}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ((*w)["successful"], 2);
  std::set<std::string> outputs;
  for (const auto& res : (*w)["results"]) outputs.insert(res["compressedFilePath"].get<std::string>());
  // Compared as a set, because the test does not fix which of the two sources gets the plain name.
  EXPECT_EQ(outputs, (std::set<std::string>{(two / "p.webp").string(), (two / "p (1).webp").string()}));
  EXPECT_TRUE(fs::exists(two / "p.webp") && fs::exists(two / "p (1).webp"));
}

TEST(DataSafety, RepeatedFolderBatchesDoNotTakeTheirOwnOutputs) {
  TempDir t;
  write(t / "photo.jpg", photo_jpeg(128, 96));
  // From the second call on, the folder also holds earlier outputs. Were they taken as sources,
  // totalFiles would rise with each call.
  for (int call = 0; call < 5; ++call) {
    auto r = mcp::batch_compress(json{{"inputDir", t.path().string()}, {"quality", 60}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["totalFiles"], 1) << "call " << call;
  }
  // One source and five outputs: each call wrote a new file and replaced none of the earlier ones.
  EXPECT_EQ(names_in(t.path()).size(), 6u);
  // The mark alone or with a number behind it means an output. A plain "photo (1)" is an ordinary
  // file name and has to stay a source.
  EXPECT_TRUE(is_compressed_output_stem("photo_compressed (12)"));
  EXPECT_FALSE(is_compressed_output_stem("photo_compressed (x)"));
  EXPECT_FALSE(is_compressed_output_stem("photo (1)"));
}

// ---------------------------------------------------------------- NUL in a path

TEST(DataSafety, PathsHoldingANulAreRefusedBeforeAnythingIsOpened) {
  TempDir t;
  ScopedHome home(t / "home");
  write(t / "in/p.jpg", photo_jpeg(64, 48));
  const std::string before = slurp(t / "in/p.jpg");
  // As a C string this ends at p.jpg and names a real file, while the full string ends in .png. A
  // check of the whole string and an open of the cut one would thus be about different files. The
  // NUL is built as a string of length 1, since a literal would end at it.
  const std::string cut = (t / "in/p.jpg").string() + std::string(1, '\0') + "x.png";
  struct Call {
    const char* tool;
    json args;
  } calls[] = {
      {"compress_media", {{"filePath", cut}, {"outputMode", "inplace"}, {"outputFormat", "png"}}},
      {"compress_media", {{"filePath", (t / "in/p.jpg").string()}, {"outputPath", (t / "o").string() + '\0' + "x"}}},
      {"get_media_info", {{"filePath", cut}}},
      {"batch_compress", {{"inputDir", (t / "in").string() + '\0' + "x"}}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool);
    auto r = mcp::execute_mcp_tool_call(c.tool, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("NUL character"), std::string::npos) << r.error();
  }
  EXPECT_EQ(slurp(t / "in/p.jpg"), before);
  EXPECT_EQ(names_in(t / "in"), std::vector<std::string>{"p.jpg"});
  // The output path in the second call is cut to "o" by a C call, so a folder of that name would
  // show that the path was used before it was checked.
  EXPECT_FALSE(fs::exists(t / "o"));

  // The command bridge: path arguments, and the paths inside a batch's files.
  const CommandDef* del = find_command("delete_file");
  ASSERT_NE(del, nullptr);
  // For a plain path argument the refusal comes while the arguments are read, before the command
  // itself runs.
  auto refused = read_command_args(*del, json{{"filePath", cut}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid args `filePath` for command `delete_file`: the path contains a NUL character");
  auto batch = dispatch_sync(nullptr, "compress_images",
                             json{{"filesArray", json::array({{{"path", cut}, {"name", "p.jpg"}}})},
                                  {"outputFolder", ""},
                                  {"compressionOptions", {{"outputMode", "inplace"}, {"outputFormat", "png"}}}});
  // A bad path inside the files array fails only its own entry: the batch call succeeds and counts
  // one failure.
  ASSERT_TRUE(batch.ok()) << batch.error();
  EXPECT_EQ((*batch)["failedCompressionsCount"], 1);
  EXPECT_EQ(slurp(t / "in/p.jpg"), before);
  EXPECT_EQ(names_in(t / "in"), std::vector<std::string>{"p.jpg"});
}

// ---------------------------------------------------------------- times, permissions, cancellation

TEST(DataSafety, KeptTimesSurviveAnInPlaceReplacement) {
  // Far in the past, so the time of a freshly written file can never match it by chance.
  const std::time_t old = 1000000000;  // 2001
  struct Cell {
    const char* route;
    const char* source;
    json options;
    const char* result;
  } cells[] = {
      {"image", "p.png", {{"outputFormat", "jpeg"}}, "p.jpeg"},
      {"image, same name", "p.jpg", {{"quality", 40}}, "p.jpg"},
      {"pdf", "d.pdf", json::object(), "d.pdf"},
      {"tiff", "s.tif", json::object(), "s.tif"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.route);
    TempDir t;
    FakeFfmpeg fake;
    fake.set_probe_text("  Stream #0:0: Video: tiff, rgb24, 64x48\n");
    fake.set_result(std::string(100, 'r'));
    const fs::path src = t / c.source;
    if (std::string(c.route) == "pdf") shrinking_pdf(src);
    else if (std::string(c.route) == "tiff") write(src, std::string(300, 't'));
    else if (fs::path(c.source).extension() == ".png") write(src, photo_png(96, 72));
    else write(src, photo_jpeg(96, 72));
    // Set after the source is written, because writing gives the file a new modification time.
    set_mtime(src, old);
    json opts = c.options;
    opts["outputMode"] = "inplace";
    opts["keepTimestamps"] = true;
    auto r = testing::as_json(compress_file(src.string(), c.source, "", read_compression_options(opts)));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["compressedFilePath"], (t / c.result).string());
    // Guards the check below: a skipped file would be left untouched and show the old time without
    // any replacement having taken place.
    EXPECT_EQ((*r)["skipped"], false);
    EXPECT_EQ(mtime_of(t / c.result), old);
  }
}

TEST(DataSafety, OutputsTakeTheSourcesPermissions) {
  TempDir t;
  const fs::path src = t / "src/p.png", out = t / "out";
  write(src, photo_png(96, 72));
  ::chmod(src.c_str(), 0600);
  // The source is 0600, narrower than the 0644 a new file gets under the common umask of 022, so
  // the bits show whether they were carried over.
  auto r = testing::as_json(
      compress_file(src.string(), "p.png", out.string(), read_compression_options({{"outputFormat", "jpeg"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(mode_of(out / "p.jpeg"), 0600u);

  // An unchanged copy onto an earlier output of that name: the source's bits, not the old file's.
  const fs::path jpg = t / "src/q.jpg";
  write(jpg, encoded(testing::ramp_photo(96, 72, 1), ImageFormat::JPEG, 5));
  ::chmod(jpg.c_str(), 0640);
  // The earlier file has wider bits than the source (0666 against 0640). Writing into it would
  // keep 0666, so the check tells a real replacement from an overwrite.
  write(out / "q.jpg", "EARLIER");
  ::chmod((out / "q.jpg").c_str(), 0666);
  auto copy =
      testing::as_json(compress_file(jpg.string(), "q.jpg", out.string(), read_compression_options({{"quality", 30}})));
  ASSERT_TRUE(copy.ok()) << copy.error();
  // Makes sure this really is the copying route; a newly compressed file would prove nothing about
  // it.
  ASSERT_EQ((*copy)["copiedAsIs"], true);
  EXPECT_EQ(slurp(out / "q.jpg"), slurp(jpg));
  EXPECT_EQ(mode_of(out / "q.jpg"), 0640u);

  // In place, under the source's own name.
  const fs::path own = t / "own.jpg";
  write(own, photo_jpeg(96, 72));
  ::chmod(own.c_str(), 0604);
  auto in_place = testing::as_json(compress_file(
      own.string(), "own.jpg", "", read_compression_options({{"outputMode", "inplace"}, {"quality", 40}})));
  ASSERT_TRUE(in_place.ok()) << in_place.error();
  // Here too a skipped file would keep its bits simply by not being touched.
  ASSERT_EQ((*in_place)["skipped"], false);
  EXPECT_EQ(mode_of(own), 0604u);
}

TEST(DataSafety, HistoryFileIsPrivateAndALinkToItStays) {
  TempDir t;
  ScopedHome home(t.path());
  append_history_batch(json{{"batchId", "one"}});
  EXPECT_EQ(mode_of(history_file_path()), 0600u) << "it lists full paths";

  TempDir t2;
  ScopedHome home2(t2.path());
  fs::create_directories(t2 / "kept");
  write(t2 / "kept/history.json", "[]");
  // Placed after the second ScopedHome, so history_file_path() now points into t2.
  fs::create_symlink(t2 / "kept/history.json", history_file_path());
  append_history_batch(json{{"batchId", "two"}});
  // The opposite of the rule for outputs: a history file the user has linked elsewhere is updated
  // at the link's target, and the link is not replaced by a plain file.
  EXPECT_TRUE(fs::is_symlink(history_file_path()));
  EXPECT_NE(slurp(t2 / "kept/history.json").find("\"two\""), std::string::npos);
}

TEST(DataSafety, CancellationIsCheckedRightBeforeTheReplacement) {
  struct Cell {
    const char* source;
    json options;
  } cells[] = {
      {"p.jpg", {{"quality", 40}}},
      {"p.png", {{"outputFormat", "jpeg"}}},
      {"d.pdf", json::object()},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.source);
    TempDir t;
    const fs::path src = t / c.source;
    if (fs::path(c.source).extension() == ".pdf") shrinking_pdf(src);
    else if (fs::path(c.source).extension() == ".png") write(src, photo_png(96, 72));
    else write(src, photo_jpeg(96, 72));
    const std::string before = slurp(src);
    CancelToken token;
    auto real = replace_ops().open;
    // The cancel arrives while the finished work file is being taken up.
    replace_ops().open = [&](const char* p, int flags, unsigned mode) {
      // All the compressing is done by this point and only the replacement is left, so a check
      // made only earlier would miss this cancel.
      if (is_work_file_name(fs::path(p).filename().string()) && !(flags & O_CREAT)) token.cancel();
      return real(p, flags, mode);
    };
    json opts = c.options;
    opts["outputMode"] = "inplace";
    auto r = compress_file(src.string(), c.source, "", read_compression_options(opts), std::nullopt, &token);
    // Also needed before the assertions, because the wrapper refers to the token and other locals
    // of this pass.
    reset_replace_ops();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Compression cancelled");
    // Callers can tell a cancel from a failure by its kind, without reading the message.
    EXPECT_EQ(r.error_kind(), ErrorKind::Cancelled);
    EXPECT_EQ(slurp(src), before);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{c.source}) << "no work file, no new file";
  }

  // Through the batch: the answer lists the file as cancelled, and it was not replaced.
  TempDir t;
  const fs::path src = t / "p.jpg";
  write(src, photo_jpeg(96, 72));
  const std::string before = slurp(src);
  auto real = replace_ops().open;
  replace_ops().open = [&](const char* p, int flags, unsigned mode) {
    if (is_work_file_name(fs::path(p).filename().string()) && !(flags & O_CREAT)) cancel_compression(nullptr);
    return real(p, flags, mode);
  };
  testing::FakeApp app;
  BatchHooks hooks = quiet_hooks();
  // The hook has to fire exactly once for the batch: without it the wait below never ends, and a
  // second set_value would throw.
  std::promise<void> jobs_done;
  hooks.on_jobs_finished = [&] { jobs_done.set_value(); };
  auto r = compress_images(&app, entries_of(t.path()), "", json{{"outputMode", "inplace"}, {"quality", 40}}, hooks);
  // The answer may come before the job that saw the cancel has tidied up.
  jobs_done.get_future().wait();
  // Only after the wait, since a job still at work may call the wrapper, which uses locals of this
  // test.
  reset_replace_ops();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["success"], false);
  ASSERT_EQ((*r)["results"].size(), 1u);
  EXPECT_EQ((*r)["results"][0]["status"], "cancelled");
  EXPECT_EQ(slurp(src), before);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"p.jpg"});
}

// ---------------------------------------------------------------- PDF encryption

TEST(DataSafety, EncryptedPdfKeepsItsEncryption) {
  TempDir t;
  shrinking_pdf(t / "plain.pdf");
  {
    // The inner scope closes the reader and the writer, so the file is complete before the next
    // block opens it.
    QPDF pdf;
    pdf.processFile((t / "plain.pdf").c_str());
    QPDFWriter w(pdf, (t / "locked.pdf").c_str());
    // Of the permissions only access for accessibility is granted; extracting, assembling,
    // annotating, form filling, other changes and printing are all denied.
    w.setR6EncryptionParameters("", "owner-secret", true, false, false, false, false, false, qpdf_r3p_none, true);
    w.write();
  }
  // The revision and the permission bits are read back from the locked file, so the comparison
  // below rests on what was really written.
  int in_r = 0, in_p = 0;
  {
    QPDF pdf;
    pdf.processFile((t / "locked.pdf").c_str());
    ASSERT_TRUE(pdf.isEncrypted(in_r, in_p));
  }
  const auto before = fs::file_size(t / "locked.pdf");
  auto r = testing::as_json(compress_file((t / "locked.pdf").string(), "locked.pdf", (t / "out").string(),
                                          read_compression_options(json::object())));
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path out = t / "out/locked.pdf";
  ASSERT_EQ((*r)["compressedFilePath"], out.string());
  // A smaller file shows that the PDF was rewritten; a plain copy would keep its encryption
  // without any effort.
  EXPECT_LT(fs::file_size(out), before);
  QPDF check;
  check.processFile(out.c_str());
  int r_out = 0, p_out = 0;
  ASSERT_TRUE(check.isEncrypted(r_out, p_out)) << "the encryption was dropped";
  EXPECT_EQ(r_out, in_r);
  EXPECT_EQ(p_out, in_p);
  // The two permissions are also asked for by meaning, beside the comparison of the raw bits.
  EXPECT_FALSE(check.allowModifyAll());
  EXPECT_FALSE(check.allowPrintLowRes());
}

// ---------------------------------------------------------------- never block or exhaust

// VmHWM: the most memory this process has held so far, in KiB.
long peak_kib() {
  // A line looks like "VmHWM:   12345 kB": substr(6) drops the label, and stol skips the blanks
  // and stops before the unit. The mark never falls, so the difference of two readings is the
  // growth above the earlier peak. It answers 0 where the line is not found.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(DataSafety, MediaInfoRefusesWhatIsNoRegularFileAndReadsOnlyHeaders) {
  TempDir t;
  // Opening a pipe for reading waits until someone opens it for writing, and nobody does here.
  for (const char* name : {"pipe.jpg", "pipe.mp4", "pipe.heic", "pipe.tif"})
    ASSERT_EQ(::mkfifo((t / name).c_str(), 0600), 0);
  // /dev/zero never ends, so reading it whole would not finish. It is reached through a link, so
  // the check has to judge the link's target and not the name.
  fs::create_symlink("/dev/zero", t / "zero.png");
  for (const char* name : {"pipe.jpg", "pipe.mp4", "pipe.heic", "pipe.tif", "zero.png"}) {
    SCOPED_TRACE(name);
    const std::string path = (t / name).string();
    // Runs in a thread of its own, so that a blocked call becomes a failed test and not a hanging
    // one.
    auto fut = std::async(std::launch::async, [path] { return mcp::get_media_info(json{{"filePath", path}}); });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the write end wakes a reader stuck in its own open, and closing it gives that
      // reader an end of file. With O_NONBLOCK this open cannot hang: when no reader is there it
      // simply fails.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // let a stuck reader go
      if (fd >= 0) ::close(fd);
      // The future of std::async waits in its destructor anyway, so the stuck call has to be freed
      // before this pass can end.
      fut.wait();
      ADD_FAILURE() << "get_media_info blocked";
      continue;
    }
    // Answered at once, with an error: nothing of it was read.
    auto r = fut.get();
    ASSERT_FALSE(r.ok()) << r->dump();
    EXPECT_EQ(r.error(), "Not a regular file: \"" + path + "\"");
  }

  // Large files: the header is read, not the whole file.
  struct Big {
    const char* name;
    std::string head;
    std::uint32_t w, h;
  } bigs[] = {
      {"big.tif", encoded(testing::ramp_photo(64, 48, 1), ImageFormat::TIFF, 80), 64, 48},
      {"big.gif", encoded(testing::ramp_photo(64, 48, 1), ImageFormat::GIF, 80), 64, 48},
      {"big.png", photo_png(64, 48), 64, 48},
      {"big.webp", encoded(testing::ramp_photo(64, 48, 1), ImageFormat::WebP, 80), 64, 48},
      {"big.jpg", photo_jpeg(64, 48), 64, 48},
  };
  for (const auto& b : bigs) {
    SCOPED_TRACE(b.name);
    // A real small picture at the front, which the resize below pads with zeros up to 768 MiB.
    write(t / b.name, b.head);
    fs::resize_file(t / b.name, 768ull << 20);  // sparse: costs no disk
    const long before = peak_kib();
    auto r = mcp::get_media_info(json{{"filePath", (t / b.name).string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["dimensions"], (json{{"width", b.w}, {"height", b.h}}));
    // The readings are in KiB, so 64 * 1024 allows 64 MiB of growth, far below the 768 MiB that
    // holding the whole file would take.
    EXPECT_LT(peak_kib() - before, 64 * 1024) << "the whole file was read";
  }
}

// ---------------------------------------------------------------- right results

TEST(DataSafety, AnImageAskedForAsPdfIsWrittenUnderTheExtensionOfItsEncoder) {
  TempDir t;
  write(t / "p.png", photo_png(96, 72));
  auto r = testing::as_json(compress_file((t / "p.png").string(), "p.png", (t / "out").string(),
                                          read_compression_options({{"outputFormat", "pdf"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  // A PNG asked for as PDF is encoded as JPEG, and the name has to follow the bytes: a .pdf
  // holding a JPEG would not open as one.
  EXPECT_EQ((*r)["compressedFilePath"], (t / "out/p.jpg").string());
  EXPECT_EQ((*r)["actualOutputFormat"], "jpg");
  // Judged by the content, not by the extension checked above.
  EXPECT_EQ(guess_format(slurp(t / "out/p.jpg")), ImageFormat::JPEG);
  EXPECT_EQ(names_in(t / "out"), std::vector<std::string>{"p.jpg"});
}

TEST(DataSafety, DimensionsAfterAreThoseOfTheFileWritten) {
  TempDir t;
  DecodedImage strip;
  strip.width = 100000;
  strip.height = 10;
  strip.color = ColorType::RGB8;
  // Three bytes a pixel: 100000 * 10 * 3 = 3,000,000. The cast makes the whole product size_t.
  strip.data.assign(static_cast<size_t>(strip.width) * strip.height * 3, 90);
  write(t / "strip.png", encoded(strip, ImageFormat::PNG, 0));
  auto r = testing::as_json(compress_file((t / "strip.png").string(), "strip.png", (t / "out").string(),
                                          read_compression_options({{"outputFormat", "jpeg"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  // The size is read from the written file, so the reported numbers are compared with the real
  // output and not with a planned size.
  auto h = read_image_header_file((*r)["compressedFilePath"].get<std::string>());
  ASSERT_TRUE(h.ok()) << h.error();
  // A JPEG stores each side in 16 bits, at most 65,535, so a strip 100,000 wide has to be scaled
  // down. The height is compared with the header alone, since it shrinks along with the width.
  EXPECT_EQ(h->width, 65500u);
  EXPECT_EQ((*r)["dimensionsAfter"]["width"], h->width);
  EXPECT_EQ((*r)["dimensionsAfter"]["height"], h->height);
  EXPECT_EQ((*r)["dimensionsBefore"]["width"], 100000);
}

// ---------------------------------------------------------------- private temporary folders

TEST(PrivateDirChild, MakeAndExit) {
  // In an ordinary run the variable is not set and the test skips itself. In the child it makes
  // the folder and leaves its removal to the normal exit.
  if (!std::getenv("QV_PRIVATE_DIR_CHILD")) GTEST_SKIP() << "only as the second process of the test below";
  ASSERT_TRUE(private_temp_dir().ok());
}

TEST(DataSafety, PrivateTemporaryFoldersDoNotOutliveTheirProcess) {
  TempDir t;
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied because setenv below may invalidate the pointer getenv gave; old_tmp is afterwards used
  // only to tell whether the variable was set.
  const std::string saved = old_tmp ? old_tmp : "";
  // An earlier test may already have made this process's folder. Removing it lets the next call
  // make a new one under the TMPDIR set below.
  remove_private_temp_dir();
  setenv("TMPDIR", t.path().c_str(), 1);
  // The folder name carries its owner's process id. The first belongs to a process that has ended;
  // the second to pid 1, which is always running.
  const fs::path stale = t / ("qv-" + std::to_string(gone_pid()) + "-AbCdEf");
  const fs::path alive = t / "qv-1-AbCdEf";
  // Holds a file, so the removal has to clear the contents as well as the folder.
  write(stale / "left.png", "x");
  fs::create_directories(alive);

  auto made = private_temp_dir();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->filename().string().rfind("qv-" + std::to_string(getpid()) + "-", 0), 0u) << *made;
  EXPECT_FALSE(fs::exists(stale)) << "a killed run's folder is removed";
  EXPECT_TRUE(fs::exists(alive));
  // Cleared by hand, because the last check expects the folder to be completely empty.
  fs::remove_all(alive);

  // The tool server's end of input removes it.
  write(*made / "link", "x");
  // /dev/null is at its end from the first read, so the server stops without handling a request.
  FILE* in = std::fopen("/dev/null", "r");
  FILE* out = std::tmpfile();
  mcp::mcp_serve_stdio(in, out);
  std::fclose(in);
  std::fclose(out);
  EXPECT_FALSE(fs::exists(*made));

  // An ordinary exit removes it.
  ProcessOptions po;
  po.extra_env = {"QV_PRIVATE_DIR_CHILD=1", "TMPDIR=" + t.path().string()};
  // The child is this same test program, filtered to the one test that makes a private folder.
  auto child = run_process({self_exe(), "--gtest_filter=PrivateDirChild.MakeAndExit"}, po);
  ASSERT_TRUE(child.ok() && child->success());
  // Covers both ways out: the server's end removed this process's folder, and the child's exit
  // removed its own.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{});

  // An unset TMPDIR and an empty one are different, so a variable that was not set before is
  // removed again.
  if (old_tmp) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

// ---------------------------------------------------------------- kills at random moments

// Run by the test below in a process of its own, which it kills: one batch over the folder.
TEST(KillChild, Batch) {
  const char* dir = std::getenv("QV_KILL_DIR");
  if (!dir) GTEST_SKIP() << "only as the killed process of the kill test";
  // QV_KILL_MODE has to be set whenever QV_KILL_DIR is, since a std::string cannot be built from a
  // null pointer; the kill test sets both.
  const bool in_place = std::string(std::getenv("QV_KILL_MODE")) == "inplace";
  json opts = {{"outputFormat", "jpeg"}, {"quality", 70}};
  if (in_place) opts["outputMode"] = "inplace";
  // The batch's answer is dropped, because the test that kills this process judges only the files
  // left in the folder.
  testing::FakeApp app;
  (void)compress_images(&app, entries_of(dir), in_place ? "" : dir, opts, quiet_hooks());
}

// Every visible file is a whole image; answers a description of the first that is not.
std::string first_damaged(const fs::path& dir) {
  // Decodes each file in full rather than its header, so a picture cut off partway is meant to be
  // found. An empty answer means that nothing was damaged.
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // A killed run may leave its work file half written; that is allowed, as long as no final name
    // holds such bytes.
    if (is_work_file_name(name)) continue;
    auto bytes = read_file(e.path());
    if (!bytes || bytes->empty()) return name + " is empty";
    if (!decode_image(*bytes, lower_extension(e.path())).ok()) return name + " is not a whole image";
  }
  return "";
}

TEST(DataSafety, KilledBatchesLeaveOnlyWholeFilesAndTheirRerunsSucceed) {
  TempDir t;
  ScopedHome home(t / "home");
  const fs::path model = t / "model";
  for (int i = 0; i < 3; ++i) {
    write(model / ("png" + std::to_string(i) + ".png"), photo_png(160, 120, i + 1));
    write(model / ("jpg" + std::to_string(i) + ".jpg"), photo_jpeg(160, 120, i + 11));
  }
  // The fixed seed repeats the same delays on each run, though where the child stands when the
  // kill comes still depends on the machine.
  std::mt19937 rng(14);
  std::uniform_int_distribution<int> delay_ms(0, 250);
  for (const char* mode : {"inplace", "samefolder"}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(mode) + " round " + std::to_string(round));
      const fs::path dir = t / (std::string(mode) + std::to_string(round));
      fs::create_directories(dir);
      // Each round starts from a fresh copy of the models, so damage in one round cannot show up
      // in another.
      for (auto& e : fs::directory_iterator(model)) fs::copy_file(e.path(), dir / e.path().filename());

      // Written by the thread that starts the child and read by this one; 0 means that it has not
      // started yet.
      std::atomic<pid_t> child{0};
      ProcessOptions po;
      po.extra_env = {"QV_KILL_DIR=" + dir.string(), std::string("QV_KILL_MODE=") + mode,
                      "HOME=" + (t / "home").string()};
      po.on_start = [&](pid_t pid) { child = pid; };
      // run_process returns only when the child has ended, so it needs a thread of its own while
      // this one waits to kill.
      std::thread runner([&] { (void)run_process({self_exe(), "--gtest_filter=KillChild.Batch"}, po); });
      while (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Counted from the start of the process, so a short delay can strike before the batch begins
      // and a longer one in the middle of its work.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      ::kill(child, SIGKILL);
      // Joined before anything is checked, so the child is gone: nothing writes to the folder any
      // more, and its work files count as stale for the rerun.
      runner.join();

      EXPECT_EQ(first_damaged(dir), "");
      // The rerun takes no work file as a source, fails nothing, and clears what the killed run left.
      json files = entries_of(dir);
      for (const auto& f : files) EXPECT_FALSE(is_work_file_name(f["name"].get<std::string>()));
      // The same options as in the killed child's batch; the two have to stay alike for this to be
      // a rerun.
      json opts = {{"outputFormat", "jpeg"}, {"quality", 70}};
      if (std::string(mode) == "inplace") opts["outputMode"] = "inplace";
      testing::FakeApp app;
      auto r = compress_images(&app, files, std::string(mode) == "inplace" ? "" : dir.string(), opts, quiet_hooks());
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["failedCompressionsCount"], 0) << r->dump();
      EXPECT_EQ(first_damaged(dir), "");
      // The killed run's process has ended, so the rerun may clear its work files, and it must
      // leave none of its own.
      EXPECT_TRUE(work_files_in(dir).empty());
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace qv
