// Real encodes with Debian's FFmpeg on clips made here with lavfi: every
// container, kept and skipped outputs in folder and in-place modes, target
// sizes, file times, the history record, trimming and a batch with a video.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "commands/compression/compress_images.h"
#include "commands/video/compress_video.h"
#include "commands/video/trim.h"
#include "commands/video/video_commands.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "services/history_store.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;

namespace {

// Shared helpers for encodes with a known outcome: the sources are built so a re-encode surely
// shrinks or surely grows, and the tests then compare the returned answer with what is on disk.
// The history checks count records exactly, so each test relies on starting with an empty history.
class RealEncode : public RealFfmpegTest {
 protected:
  // A clip of `seconds` at 160x120 with a tone, encoded with `codec` (the
  // container follows the name).
  fs::path clip(const std::string& name, std::vector<std::string> codec, double seconds = 1.0,
                const std::string& size = "160x120") {
    return make_clip(name, codec, seconds, size);
  }
  // Large (lossless) and small (lowest quality) sources, so the outcome is known.
  fs::path big(const std::string& name, double seconds = 1.0) {
    // Quantizer 0 makes libx264 lossless and ultrafast compresses poorly, so a re-encode at
    // ordinary quality has plenty to save.
    return clip(name, {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}, seconds);
  }
  // CRF 51 is the lowest quality of 8-bit libx264 and the sound gets only 8 kbit/s, so there is
  // almost nothing left to save and a high-quality encode comes out larger.
  fs::path tiny(const std::string& name) { return clip(name, {"-c:v", "libx264", "-crf", "51", "-b:a", "8k"}); }

  static std::uint64_t size_of(const fs::path& p) { return fs::file_size(p); }
  // Searches the whole tree for names holding the work-file marker. Called on the test's root, it
  // also finds leftovers beside a source, not just those in the output folder.
  static std::vector<std::string> work_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().find(".qv-tmp-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  // ASSERT needs a void function, and a failure here ends only this helper: the calling test runs
  // on and fails at its own time check.
  static void set_mtime(const fs::path& p, time_t seconds) {
    // Access and modification time are both set, with zero nanoseconds, so the whole seconds read
    // back by mtime() compare exactly.
    timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  static time_t mtime(const fs::path& p) {
    // EXPECT is used because ASSERT cannot return from a function with a value. The zeroed struct
    // makes a failed stat give 0 rather than garbage.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtime;
  }
};

}  // namespace

TEST_F(RealEncode, EveryContainerWithItsMembersAndProbe) {
  const fs::path src = big("in/clip.mp4");
  // Taken before the first encode, so the loop also proves that folder mode reports the size of
  // the untouched source.
  const std::uint64_t src_size = size_of(src);
  struct Case {
    const char* container;
    bool picture;
  } cases[] = {{"mp4", true}, {"mov", true},  {"mkv", true},  {"webm", true},
               {"gif", true}, {"mp3", false}, {"m4a", false}, {"wav", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    // A new app for each container, so the progress events checked below belong to this encode
    // alone.
    FakeApp app;
    auto r = flat(compress_video(&app, src.string(), (t / "out").string(),
                                 read_compression_options({{"videoFormat", c.container}})));
    // A rejected call and an answered failure are different outcomes, so both are checked. An
    // ASSERT inside this loop ends the whole test, and the containers after the failing one are
    // not tried.
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    ASSERT_TRUE(r.success) << r.error.text;
    // Only the extension changes, which lets the eight outputs share one folder without colliding.
    const fs::path out = t / "out" / (std::string("clip.") + c.container);
    EXPECT_EQ(r.compressed_file_path, out.string());
    EXPECT_EQ(r.original_file_name, "clip.mp4");
    EXPECT_EQ(r.actual_output_format, c.container);
    EXPECT_EQ(r.original_file_size, src_size);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.compressed_file_size, size_of(out));
    // The percentage must be a whole number: 42.7 would fail, since its floor is 42.
    EXPECT_EQ(r.saved_percentage, std::floor(r.saved_percentage));
    EXPECT_GE(r.saved_percentage, 0.0);
    EXPECT_LE(r.saved_percentage, 100.0);
    auto m = get_video_metadata(out.string());
    ASSERT_TRUE(m.ok()) << m.error();
    // The tolerance leaves room for sound encoders that pad to whole frames and for GIF, which
    // stores frame delays in hundredths of a second.
    EXPECT_NEAR(m->duration, 1.0, 0.2);
    if (c.picture) {
      EXPECT_EQ(m->width, 160u);
      EXPECT_EQ(m->height, 120u);
    } else {
      EXPECT_FALSE(m->width.has_value()) << "sound only";
    }
    ASSERT_FALSE(app.events_named("compression-progress").empty()) << "FFmpeg reports at least its last block";
    for (auto& [name, p] : app.events_named("compression-progress")) {
      // Here each event must carry a percentage; a missing one would throw on this conversion. The
      // batch test below also meets events without one.
      const double pc = p["percent"];
      EXPECT_EQ(pc, std::floor(pc));
      EXPECT_GE(pc, 0.0);
      // A running encode reports at most 99, so a progress event alone never claims that the file
      // is complete.
      EXPECT_LE(pc, 99.0);
    }
  }
  EXPECT_TRUE(work_files(t.path()).empty());
  EXPECT_EQ(load_history().size(), std::size(cases)) << "one batch-vid record a video";
}

TEST_F(RealEncode, KeptAndSkippedInFolderMode) {
  const fs::path large = big("in/large.mp4"), small = tiny("in/small.mp4");
  // Read before the encode, to prove later that the delivered file matches byte for byte.
  const std::string small_bytes = read_file(small).value();
  auto kept =
      flat(compress_video(nullptr, large.string(), (t / "out").string(), read_compression_options(json::object())));
  ASSERT_TRUE(kept.success) << kept.error.text;
  EXPECT_FALSE(kept.skipped);
  EXPECT_LT(kept.compressed_file_size, kept.original_file_size);
  EXPECT_GT(kept.saved_percentage, 0.0);

  // Asked for a best-quality encode of a tiny clip: larger, so the source stands in, copied.
  auto skipped =
      flat(compress_video(nullptr, small.string(), (t / "out").string(), read_compression_options({{"videoCrf", 0}})));
  ASSERT_TRUE(skipped.success) << skipped.error.text;
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.compressed_file_path, (t / "out/small.mp4").string());
  // A skipped video reports the source's size as its result, so the sizes agree and the saving is
  // exactly 0.
  EXPECT_EQ(skipped.compressed_file_size, skipped.original_file_size);
  EXPECT_EQ(skipped.saved_percentage, 0.0);
  EXPECT_EQ(read_file(t / "out/small.mp4").value(), small_bytes) << "an exact copy of the source";

  // Into the source's own folder: the _compressed name, never the source.
  auto beside =
      flat(compress_video(nullptr, large.string(), (t / "in").string(), read_compression_options(json::object())));
  ASSERT_TRUE(beside.success);
  EXPECT_EQ(beside.compressed_file_path, (t / "in/large_compressed.mp4").string());
  EXPECT_TRUE(work_files(t.path()).empty());
}

TEST_F(RealEncode, InPlaceKeptSkippedAndNewContainer) {
  const fs::path large = big("v/large.mp4"), small = tiny("v/small.mp4"), other = big("v/other.mkv");
  // The size must be taken now: the in-place encode overwrites this file, and its old size is then
  // gone from disk.
  const std::uint64_t large_size = size_of(large);
  auto kept = flat(compress_video(nullptr, large.string(), "", read_compression_options({{"outputMode", "inplace"}})));
  ASSERT_TRUE(kept.success) << kept.error.text;
  EXPECT_FALSE(kept.skipped);
  EXPECT_EQ(kept.compressed_file_path, large.string());
  EXPECT_LT(size_of(large), large_size) << "the source is replaced by the smaller result";
  // The reported size must be that of the file now standing at the source's path, not of the one
  // it replaced.
  EXPECT_EQ(size_of(large), kept.compressed_file_size);

  const std::string small_bytes = read_file(small).value();
  // A time in 2001, far from the present, so rewriting the file even with identical bytes would
  // show in its modification time.
  set_mtime(small, 1000000000);
  auto skipped = flat(compress_video(nullptr, small.string(), "",
                                     read_compression_options({{"outputMode", "inplace"}, {"videoCrf", 0}})));
  ASSERT_TRUE(skipped.success);
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.compressed_file_path, small.string());
  EXPECT_EQ(read_file(small).value(), small_bytes) << "the source is untouched";
  EXPECT_EQ(mtime(small), 1000000000) << "and so are its times";

  // The container changes from MKV to MP4, so the result cannot take the source's path: it gets
  // the same stem with a new extension.
  auto moved = flat(compress_video(nullptr, other.string(), "",
                                   read_compression_options({{"outputMode", "inplace"}, {"videoFormat", "mp4"}})));
  ASSERT_TRUE(moved.success) << moved.error.text;
  EXPECT_EQ(moved.compressed_file_path, (t / "v/other.mp4").string());
  EXPECT_TRUE(fs::exists(t / "v/other.mp4"));
  EXPECT_FALSE(fs::exists(other)) << "a new container in place removes the source";
  EXPECT_EQ(moved.actual_output_format, "mp4");
  EXPECT_TRUE(work_files(t.path()).empty());
}

TEST_F(RealEncode, TargetSizeKeepsEvenALargerOutput) {
  const fs::path small = tiny("in/small.mp4");
  // 1 MB for one second allows about 8 Mbit/s, far more than the source uses. The result grows,
  // yet it is kept: a target size turns off the skip that the CRF 0 encodes above run into.
  auto r = flat(compress_video(nullptr, small.string(), (t / "out").string(),
                               read_compression_options({{"targetSizeMode", true}, {"targetSizeMB", 1}})));
  ASSERT_TRUE(r.success) << r.error.text;
  EXPECT_FALSE(r.skipped);
  EXPECT_GT(r.compressed_file_size, r.original_file_size) << "aiming at 1 MB for a tiny clip";
  // The growth is reported as a saving of 0, not as a negative number, and the history record
  // follows the same rule.
  EXPECT_EQ(r.saved_percentage, 0.0);
  ASSERT_EQ(load_history().size(), 1u);
  EXPECT_EQ(load_history()[0]["totalSavedBytes"], 0);

  // Two seconds at 0.02 MB leave roughly 80 kbit/s for picture and sound together. The limit of
  // 60000 bytes is three times the aim, since rate control and container overhead weigh heavily on
  // so short a clip.
  const fs::path large = big("in/large.mp4", 2.0);
  auto aimed = flat(compress_video(nullptr, large.string(), (t / "out").string(),
                                   read_compression_options({{"targetSizeMode", true}, {"targetSizeMB", 0.02}})));
  ASSERT_TRUE(aimed.success);
  EXPECT_LT(aimed.compressed_file_size, 60000u) << "about 20 KB aimed at";
}

TEST_F(RealEncode, KeptTimestampsAndTheHistoryRecord) {
  // Two sources with different times, so a time taken from the wrong file would be noticed.
  const fs::path a = big("in/a.mp4"), b = big("in/b.mp4");
  set_mtime(a, 1000000000);
  set_mtime(b, 1100000000);
  auto folder = flat(
      compress_video(nullptr, a.string(), (t / "out").string(), read_compression_options({{"keepTimestamps", true}})));
  ASSERT_TRUE(folder.success);
  EXPECT_EQ(mtime(t / "out/a.mp4"), 1000000000);
  // The setting is nested under metadata here and stood at the top level in the call before: both
  // places must work.
  auto in_place = flat(
      compress_video(nullptr, b.string(), "",
                     read_compression_options({{"outputMode", "inplace"}, {"metadata", {{"keepTimestamps", true}}}})));
  ASSERT_TRUE(in_place.success);
  EXPECT_EQ(mtime(b), 1100000000) << "in place the replaced file keeps the source's times";
  // With metadata disabled, the top-level keepTimestamps has no effect and the output keeps the
  // time it was written. Source a can be used again because folder mode left it and its time
  // alone.
  auto off =
      flat(compress_video(nullptr, a.string(), (t / "off").string(),
                          read_compression_options({{"keepTimestamps", true}, {"metadata", {{"enabled", false}}}})));
  ASSERT_TRUE(off.success);
  EXPECT_NE(mtime(t / "off/a.mp4"), 1000000000);

  auto history = load_history();
  ASSERT_EQ(history.size(), 3u);
  // Records are in the order the encodes ran, so the first belongs to the folder encode and is
  // compared with that answer.
  const json& h = history[0];
  // rfind with position 0 can match only at the very start, so this tests for a prefix; the rest
  // of the id varies.
  EXPECT_EQ(h["batchId"].get<std::string>().rfind("batch-vid-", 0), 0u);
  EXPECT_EQ(h["userId"], "anonymous");
  EXPECT_EQ(h["fileCount"], 1);
  EXPECT_EQ(h["isWatchBatch"], false);
  EXPECT_EQ(h["synced"], false);
  EXPECT_EQ(h["fileTypes"], json::array({"mp4"}));
  EXPECT_EQ(h["totalOriginalSize"], folder.original_file_size);
  EXPECT_EQ(h["totalCompressedSize"], folder.compressed_file_size);
  EXPECT_EQ(h["savingsPercentage"], folder.saved_percentage);
  ASSERT_EQ(h["files"].size(), 1u);
  EXPECT_EQ(h["files"][0]["compressedFilePath"], folder.compressed_file_path);
  EXPECT_EQ(h["files"][0]["status"], "success");
}

TEST_F(RealEncode, OddWidthAtAScaleLimit) {
  // 853 wide within the 720p limit: the width is made even, or libx264 refuses it.
  const fs::path odd = clip("in/odd.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}, 1.0, "853x480");
  // The source could be made 853 wide because yuv444p keeps full-size colour planes. With colour
  // halved in both directions, as in yuv420p, libx264 needs even sides.
  auto r = flat(compress_video(nullptr, odd.string(), (t / "out").string(),
                               read_compression_options({{"videoResolution", "720p"}})));
  ASSERT_TRUE(r.success) << r.error.text;
  auto m = get_video_metadata(r.compressed_file_path);
  ASSERT_TRUE(m.ok());
  // The picture already fits the limit, so it is not scaled down to it: 853 only drops to the even
  // number below, and 480 stays.
  EXPECT_EQ(m->width, 852u);
  EXPECT_EQ(m->height, 480u);
}

TEST_F(RealEncode, TrimAStretch) {
  const fs::path src = clip("v/clip.mp4", {"-c:v", "libx264"}, 2.0);
  auto r = trim_video({{"inputPath", src.string()}, {"startTime", 0.5}, {"endTime", 1.5}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  // The default name uses whole seconds, and halves go up: 0.5 becomes 1s and 1.5 becomes 2s. The
  // cut itself still follows the exact times, as its duration of 1.0 shows.
  const fs::path out = t / "v/clip_trimmed_1s-2s.mp4";
  EXPECT_EQ((*r)["outputPath"], out.string());
  EXPECT_EQ((*r)["duration"], 1.0);
  EXPECT_EQ((*r)["outputSize"], size_of(out));
  auto m = get_video_metadata(out.string());
  ASSERT_TRUE(m.ok());
  EXPECT_NEAR(m->duration, 1.0, 0.15);

  // Something FFmpeg cannot read fails twice: its error text, and no file.
  write(t / "v/notes.mp4", "plain text");
  // Without a startTime the cut begins at 0, hence the 0s in the name checked below. The call
  // itself succeeds and the failure is told inside the answer.
  auto bad = trim_video({{"inputPath", (t / "v/notes.mp4").string()}, {"endTime", 1}});
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_EQ((*bad)["success"], false);
  EXPECT_FALSE((*bad)["error"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(t / "v/notes_trimmed_0s-1s.mp4"));
  EXPECT_TRUE(work_files(t.path()).empty());
}

TEST_F(RealEncode, ABatchWithOneVideo) {
  const fs::path video = big("in/clip.mov");
  // A single generated frame gives the batch a real picture to handle next to the video.
  std::vector<std::string> png = {ffmpeg.string(),
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=64x48",
                                  "-frames:v",
                                  "1",
                                  (t / "in/shot.png").string()};
  ASSERT_TRUE(run_process(png).ok());
  json files = json::array({json{{"path", video.string()}, {"name", "clip.mov"}},
                            json{{"path", (t / "in/shot.png").string()}, {"name", "shot.png"}}});
  FakeApp app;
  // No video format is given, so the clip must keep its own container, MOV.
  auto r = compress_images(&app, files, (t / "out").string(), json{{"quality", 70}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["successfulCompressionsCount"], 2) << r->dump();
  EXPECT_EQ((*r)["failedCompressionsCount"], 0);
  // Points into the results held by r, so it is valid only while r lives and is not changed.
  const ordered_json* clip_result = nullptr;
  // Looked up by name, so the check does not depend on the order in which the batch lists its
  // results.
  for (const auto& e : (*r)["results"])
    if (e["originalFileName"] == "clip.mov") clip_result = &e;
  ASSERT_NE(clip_result, nullptr);
  EXPECT_EQ((*clip_result)["actualOutputFormat"], "mov");
  EXPECT_EQ((*clip_result)["compressedFilePath"], (t / "out/clip.mov").string());
  EXPECT_TRUE(fs::exists(t / "out/clip.mov"));
  // Percentage reports are left out because their number depends on how the encode runs. A run of
  // processing, processing at 40, processing at 99 and Done is reduced to processing and Done.
  std::vector<std::string> statuses;
  for (auto& [name, p] : app.events_named("compression-progress"))
    if (p.value("originalFileName", "") == "clip.mov" && !(p["status"] == "processing" && p.contains("percent")))
      statuses.push_back(p["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"processing", "Done"}));
  // The batch's record and the video's own.
  auto history = load_history();
  // The video's record is written first, while the batch's follows and counts both files, the
  // picture and the clip.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["batchId"].get<std::string>().rfind("batch-vid-", 0), 0u);
  EXPECT_EQ(history[1]["fileCount"], 2);
}
