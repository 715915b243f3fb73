// The media probe (its description reader, its answers and errors) and video
// thumbnails, with a scripted FFmpeg and with Debian's own on clips made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bridge/bridge.h"
#include "commands/video/ffmpeg_download.h"
#include "commands/video/thumbnail.h"
#include "commands/video/video_commands.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/locator.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using namespace qv::testing;

namespace {

// Expected values of one description. An absent number is nullopt, which the comparison keeps
// apart from 0, and the record's truncated flag is not compared here.
struct Expect {
  double duration;
  std::optional<std::uint32_t> bitrate, width, height;
};

// The checks are EXPECT, so one bad record reports each wrong field at once. The duration is
// compared with a few units of rounding allowed, because a value such as 83.45 is a sum of parsed
// segments and need not match the literal bit for bit.
void expect_metadata(const VideoMetadata& m, const Expect& e) {
  EXPECT_DOUBLE_EQ(m.duration, e.duration);
  EXPECT_EQ(m.bitrate_kbps, e.bitrate);
  EXPECT_EQ(m.width, e.width);
  EXPECT_EQ(m.height, e.height);
}

// A typed empty optional, so that the tables below can name an absent value in a field's place.
const std::optional<std::uint32_t> none;

}  // namespace

// Table of descriptions and the record expected from each. A time is hours, minutes and seconds:
// 00:01:23.45 gives 0 * 3600 + 1 * 60 + 23.45 = 83.45. A later Duration: line replaces duration
// and bit rate together, so its unreadable bit rate clears the earlier one, while a time with two
// segments leaves the duration as it was. Sizes come from Video: lines, where the last one with a
// readable size wins. A codec tag such as 0x31637661 also has digits around an x and must not pass
// for a size.
TEST(VideoProbeParse, EveryLineCase) {
  struct Case {
    const char* name;
    std::string text;
    Expect expect;
  } cases[] = {
      {"duration and bit rate", "Duration: 00:01:23.45, start: 0.0, bitrate: 800 kb/s", {83.45, 800, none, none}},
      {"indented as FFmpeg prints it",
       "  Duration: 00:01:02.50, start: 0.000000, bitrate: 1234 kb/s\n",
       {62.5, 1234, none, none}},
      {"N/A", "Duration: N/A, start: 0.0, bitrate: N/A", {0.0, none, none, none}},
      {"no comma after the time", "Duration: 00:00:05", {5.0, none, none, none}},
      {"one hour", "Duration: 01:00:00.00, start: 0", {3600.0, none, none, none}},
      {"a segment that is no number counts 0", "Duration: 00:xx:10.5, start: 0.0", {10.5, none, none, none}},
      {"two segments leave the duration", "Duration: 00:00:07.00\nDuration: 01:30, start: 0", {7.0, none, none, none}},
      {"text up to a second marker", "Duration: 00:00:02.00 Duration: 00:00:09.00", {2.0, none, none, none}},
      {"plus sign", "Duration: 00:00:01.00, bitrate: +800 kb/s", {1.0, 800, none, none}},
      {"negative bit rate", "Duration: 00:00:01.00, bitrate: -5 kb/s", {1.0, none, none, none}},
      {"fractional bit rate", "Duration: 00:00:01.00, bitrate: 12.5 kb/s", {1.0, none, none, none}},
      {"largest bit rate", "Duration: 00:00:01.00, bitrate: 4294967295 kb/s", {1.0, 4294967295u, none, none}},
      {"beyond 32 bits", "Duration: 00:00:01.00, bitrate: 4294967296 kb/s", {1.0, none, none, none}},
      {"bit rate without kb/s", "Duration: 00:00:01.00, bitrate: 77", {1.0, 77, none, none}},
      {"bit rate up to a second bitrate:",
       "Duration: 00:00:01.00, bitrate: 100 kb/s bitrate: 200 kb/s",
       {1.0, 100, none, none}},
      {"later line replaces both",
       "Duration: 00:00:01.00, bitrate: 100 kb/s\nDuration: 00:00:03.00, start: 0, bitrate: 300 kb/s",
       {3.0, 300, none, none}},
      {"later bad bit rate makes it absent again",
       "Duration: 00:00:01.00, bitrate: 100 kb/s\nDuration: 00:00:04.00, start: 0, bitrate: N/A",
       {4.0, none, none, none}},
      {"bitrate: without Duration: is not read",
       "Duration: 00:00:01.00, bitrate: 100 kb/s\n    Stream #0:1: Audio: aac, 44100 Hz, bitrate: 300 kb/s",
       {1.0, 100, none, none}},
      {"stream line",
       "Stream #0:0: Video: h264 (High), yuv420p(progressive), 640x360 [SAR 1:1 DAR 16:9], 25 fps",
       {0.0, none, 640, 360}},
      {"stream line with bit rate",
       "Stream #0:0(und): Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9], 1100 kb/s, 30 fps",
       {0.0, none, 1920, 1080}},
      {"hexadecimal codec tag passed over",
       "  Stream #0:0[0x1](und): Video: h264 (High 4:4:4 Predictive) (avc1 / 0x31637661), yuv444p(progressive), "
       "720x405 [SAR 405:404 DAR 180:101], 828 kb/s, 25 fps",
       {0.0, none, 720, 405}},
      {"cover picture after the main picture wins",
       "Stream #0:0: Video: h264, yuv420p, 1280x720, 25 fps\nStream #0:2: Video: mjpeg, yuvj420p, 600x600, 90k tbr",
       {0.0, none, 600, 600}},
      {"a Video: line without a size keeps the earlier one",
       "Stream #0:0: Video: h264, yuv420p, 320x240\nStream #0:1: Video: none",
       {0.0, none, 320, 240}},
      {"three segments", "Stream #0:0: Video: raw, 640x360x2", {0.0, none, none, none}},
      {"empty first segment", "Stream #0:0: Video: raw, x360", {0.0, none, none, none}},
      {"blanks around the x", "Stream #0:0: Video: raw, 640 x 360", {0.0, none, none, none}},
      {"blank after the x", "Stream #0:0: Video: raw, 1920x 1080", {0.0, none, none, none}},
      {"CRLF lines",
       "Duration: 00:00:02.00, start: 0, bitrate: 50 kb/s\r\nStream #0:0: Video: vp9, 160x120\r\n",
       {2.0, 50, 160, 120}},
      {"a lone CR does not end a line", "Duration: 00:00:02.00, start: 0\rbitrate: 5 kb/s", {2.0, 5, none, none}},
      {"text after the last line feed is a line", "Input #0\nDuration: 00:00:03.00", {3.0, none, none, none}},
      {"empty", "", {0.0, none, none, none}},
      {"not media at all", "/tmp/a.mp4: Invalid data found when processing input\n", {0.0, none, none, none}},
  };
  // The text is parsed afresh for each case, so the order of the table does not matter; the trace
  // names the failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_metadata(parse_video_metadata(c.text), c.expect);
  }
}

// The page reads these exact strings, so key order, the 0.0 of an empty record and explicit nulls
// are all part of what is checked.
TEST(VideoProbeParse, JsonRecordKeepsItsOrderAndWritesNulls) {
  EXPECT_EQ(video_metadata_json(VideoMetadata{}).dump(),
            R"({"duration":0.0,"bitrateKbps":null,"width":null,"height":null})");
  EXPECT_EQ(video_metadata_json(VideoMetadata{62.5, 1234, 1920, 1080}).dump(),
            R"({"duration":62.5,"bitrateKbps":1234,"width":1920,"height":1080})");
  // JSON has no NaN, so the duration becomes null. The width of 5 has no height beside it, and the
  // record then gives null for both: a size is written whole or not at all.
  VideoMetadata odd{std::numeric_limits<double>::quiet_NaN(), std::nullopt, 5, std::nullopt};
  EXPECT_EQ(video_metadata_json(odd).dump(), R"({"duration":null,"bitrateKbps":null,"width":null,"height":null})");
}

// Each path here breaks more than one condition, so the error that comes back shows which check
// runs first: cloud, then FFmpeg, then the file's existence.
TEST(VideoProbe, ErrorsComeInTheirOrder) {
  TempDir t;
  // Nothing is created at this path; the Dropbox folder in its name is enough for the cloud
  // answer.
  const std::string cloud_missing = (t / "Dropbox/clips/holiday.mp4").string();
  const std::string missing = (t / "nowhere.mp4").string();
  {
    // With no FFmpeg to be found, a cloud error can only mean that the cloud check came earlier.
    FakeFfmpeg::uninstall();
    // A cloud file is refused before FFmpeg is looked for.
    auto cloud = get_video_metadata(cloud_missing);
    ASSERT_FALSE(cloud.ok());
    EXPECT_EQ(cloud.error(),
              "Video file \"holiday.mp4\" is stored in the cloud (iCloud/OneDrive/Dropbox) and has not been downloaded "
              "locally.");
    // Without FFmpeg (and no download address in this build) that error comes before the file test.
    auto no_ffmpeg = get_video_metadata(missing);
    ASSERT_FALSE(no_ffmpeg.ok());
    EXPECT_EQ(no_ffmpeg.error(), kFfmpegNotInstalledText);
    // Lifts the override, which would otherwise outlast this block and still hide FFmpeg from
    // later lookups.
    set_ffmpeg_env_override(std::nullopt);
  }
  FakeFfmpeg fake;
  auto gone = get_video_metadata(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Video file \"" + missing + "\" does not exist");
  // The missing file is noticed before any process is started, so the scripted FFmpeg records no
  // call.
  EXPECT_TRUE(fake.calls().empty());
}

// Follows one clip through the probe and then through the page command. Since the answer for an
// unchanged file is kept, the file is rewritten before each new scripted text that is meant to be
// read.
TEST(VideoProbe, RunsFfmpegOnTheCanonicalPathAndReadsItsDescription) {
  FakeFfmpeg fake;
  TempDir t;
  write(t / "real/clip.mkv", "data");
  // The clip is asked for through this link, so the argument check below tells the canonical path
  // from the one that was passed in.
  fs::create_directory_symlink(t / "real", t / "link");
  fake.set_probe_text(
      "Input #0, matroska\r\n  Duration: 00:00:10.00, start: 0.000000, bitrate: 900 kb/s\r\n"
      "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 854x480, 25 fps\r\n");
  auto m = get_video_metadata((t / "link/clip.mkv").string());
  ASSERT_TRUE(m.ok()) << m.error();
  expect_metadata(*m, {10.0, 900, 854, 480});
  // Fatal, because the next check indexes the first call.
  ASSERT_EQ(fake.calls().size(), 1u);
  // FFmpeg chooses among the video readers only, from files and pipes only.
  EXPECT_EQ(fake.calls()[0],
            (std::vector<std::string>{"-hide_banner", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                                      std::string(allowed_readers(InputKind::Video)), "-i",
                                      fs::canonical(t / "real/clip.mkv").string()}));
  // FFmpeg reads commands from its standard input when it can; the null device keeps it from
  // taking or waiting on the program's own.
  EXPECT_EQ(fake.stdin_target(), "/dev/null");

  // The page command answers the record in its order; a failure rejects the call.
  const CommandDef* def = find_command("get_video_metadata");
  auto out = run_command(*def, nullptr, {{"filePath", (t / "real/clip.mkv").string()}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.wire_text(), R"({"duration":10.0,"bitrateKbps":900,"width":854,"height":480})");
  fake.set_probe_text("");
  // Four bytes become ten, which makes the kept answer stale. Without this write the command would
  // answer the old record with 10.0 seconds and the empty text would never be read.
  write(t / "real/clip.mkv", "other data");
  auto empty = run_command(*def, nullptr, {{"filePath", (t / "real/clip.mkv").string()}});
  // A description without any known line is still a success; the page gets a record of zero and
  // nulls.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.wire_text(), R"({"duration":0.0,"bitrateKbps":null,"width":null,"height":null})");
  auto rejected = run_command(*def, nullptr, {{"filePath", (t / "none.mp4").string()}});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "Video file \"" + (t / "none.mp4").string() + "\" does not exist");
  // A reader FFmpeg refused (a playlist's): the page gets why, not the files it names.
  fake.set_probe_text("[hls @ 0x55e0ca47c940] Format not on whitelist 'mov'\nclip.mkv: Invalid argument\n");
  // New content again forces a probe, so that the refusal text set above is what gets read.
  write(t / "real/clip.mkv", "#EXTM3U");
  auto playlist = run_command(*def, nullptr, {{"filePath", (t / "real/clip.mkv").string()}});
  ASSERT_FALSE(playlist.ok());
  EXPECT_EQ(playlist.error(), "The file is not a video this program reads (it is a playlist).");
}

// The kept answer is tied to the file, not to the spelling of its path, and to the FFmpeg that
// gave it. The scripted text changes from 10 to 20 seconds after the first probe, so the duration
// tells a kept answer from a new one.
TEST(VideoProbe, AnUnchangedFileIsProbedOnce) {
  FakeFfmpeg fake;
  TempDir t;
  const fs::path clip = t / "clip.mp4";
  write(clip, "data");
  fake.set_probe_text("  Duration: 00:00:10.00, start: 0.000000, bitrate: 900 kb/s\n");
  ASSERT_TRUE(get_video_metadata(clip.string()).ok());
  fake.set_probe_text("  Duration: 00:00:20.00, start: 0.000000, bitrate: 450 kb/s\n");
  // The extra dot segment makes a different string for the same file.
  auto again = get_video_metadata((t / "." / "clip.mp4").string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->duration, 10.0) << "the same file under another spelling";
  EXPECT_EQ(fake.calls().size(), 1u);

  // Ways to make the kept answer stale. They run in order on the same clip, and each builds on the
  // state the one before it left.
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"rewritten with the same size", [&] { write(clip, "DATA"); }},
      {"replaced by another file",
       [&] {
         // The clip already holds DATA from the step before, so neither size nor content differs;
         // only the file itself is another one. The rename puts it in place in one step.
         write(t / "new.mp4", "DATA");
         fs::rename(t / "new.mp4", clip);
       }},
      {"another FFmpeg at the same place",
       [&] {
         // The program keeps its path and its bytes but becomes a new file, while the clip is not
         // touched at all. The copy is made beside it first because renaming over the old program
         // replaces the file instead of rewriting it.
         fs::copy_file(fake.program(), t / "ffmpeg.copy");
         fs::rename(t / "ffmpeg.copy", fake.program());
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Cleared before the change, so the count below covers this step alone.
    fake.clear_calls();
    c.make();
    auto m = get_video_metadata(clip.string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->duration, 20.0);
    // After the first change the kept answer is 20 seconds as well, so for the later changes only
    // this count proves a new probe.
    EXPECT_EQ(fake.calls().size(), 1u) << "probed again";
  }
}

// A thumbnail takes two runs: a probe that names the reader, then a run that writes one frame to a
// temporary image, which is encoded and removed. The steps share one scripted FFmpeg and depend on
// its mode and on the probe answer kept for clip.mp4.
TEST(VideoThumbnail, ScriptedFfmpegArgumentsAndOutcomes) {
  FakeFfmpeg fake;
  TempDir t;
  write(t / "clip.mp4", "data");
  // The escape \xD8 ends at the j, which is no hexadecimal digit. The six bytes FF D8 6A 70 65 67
  // split into two groups of three and encode to /9hq and cGVn, without padding.
  fake.set_result("\xFF\xD8jpeg");
  // The Input line lists several names for one reader; the first, mov, is what the frame run below
  // gets after -f.
  fake.set_probe_text("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'clip.mp4':\n  Duration: 00:00:10.00\n");
  auto url = generate_thumbnail((t / "clip.mp4").string());
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "data:image/jpeg;base64,/9hqcGVn");
  ASSERT_EQ(fake.calls().size(), 2u) << "the probe, then the frame";
  auto args = fake.calls()[1];
  // Thirteen fixed arguments and the image path last, at index 13. Fatal, because the code below
  // indexes up to there.
  ASSERT_EQ(args.size(), 14u);
  // The frame is read with the reader the probe found.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 13),
            (std::vector<std::string>{"-y", "-ss", "00:00:01", "-protocol_whitelist", "file,pipe", "-f", "mov", "-i",
                                      (t / "clip.mp4").string(), "-vframes", "1", "-q:v", "2"}));
  const fs::path written = args[13];
  EXPECT_EQ(written.parent_path(), *private_temp_dir()) << "our private folder, not the shared one";
  // A result of 0 from rfind with start 0 means that the name begins with the prefix.
  EXPECT_EQ(written.filename().string().rfind(kThumbnailPrefix, 0), 0u);
  EXPECT_EQ(written.extension(), ".jpg");
  EXPECT_FALSE(fs::exists(written)) << "the image is removed once read";

  // The two outcomes stay apart: Empty mode answers a data URL with nothing after its prefix, and
  // NoOutput answers no value.
  fake.set_mode(FakeFfmpeg::Mode::Empty);
  EXPECT_EQ(generate_thumbnail((t / "clip.mp4").string()), "data:image/jpeg;base64,");
  fake.set_mode(FakeFfmpeg::Mode::NoOutput);
  EXPECT_EQ(generate_thumbnail((t / "clip.mp4").string()), std::nullopt);
  // Two calls never share an image file.
  fake.set_mode(FakeFfmpeg::Mode::Write);
  // The clip has not changed since its probe, so the two calls recorded next are both frame runs
  // and index 13 is the image path in each.
  fake.clear_calls();
  generate_thumbnail((t / "clip.mp4").string());
  generate_thumbnail((t / "clip.mp4").string());
  ASSERT_EQ(fake.calls().size(), 2u) << "the probe's answer is kept";
  EXPECT_NE(fake.calls()[0][13], fake.calls()[1][13]);
  // A reader FFmpeg refused (a playlist's): no picture, and no run past the probe.
  write(t / "list.mp4", "ffconcat version 1.0");
  fake.set_probe_text("[concat @ 0x55e0ca47c940] Format not on whitelist 'mov'\nlist.mp4: Invalid argument\n");
  fake.clear_calls();
  EXPECT_EQ(generate_thumbnail((t / "list.mp4").string()), std::nullopt);
  EXPECT_EQ(fake.calls().size(), 1u);

  // Without FFmpeg: null at once, and no download starts.
  FakeFfmpeg::uninstall();
  // Through the page's command a missing FFmpeg is a successful answer holding null, not a
  // rejected call.
  auto answer = dispatch_sync(nullptr, "generate_thumbnail", {{"filePath", (t / "clip.mp4").string()}});
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->is_null());
}

namespace {

// Debian's FFmpeg on clips made here with lavfi.
class RealVideo : public ::testing::Test {
 protected:
  // Tests that ran earlier in the same process may have left an override, so it is lifted before
  // the lookup. A skip in SetUp also keeps the test body from running, so the bodies can rely on
  // the path being set.
  void SetUp() override {
    set_ffmpeg_env_override(std::nullopt);
    auto f = find_ffmpeg();
    if (!f) GTEST_SKIP() << "no FFmpeg on this machine";
    ffmpeg = *f;
  }
  // lavfi sources to `out`, with `extra` before the output name.
  fs::path make(const std::string& name, std::vector<std::string> inputs, std::vector<std::string> extra) {
    // Only errors are printed, so the captured text is short enough to show on failure, and -y
    // keeps FFmpeg from asking about an existing file.
    std::vector<std::string> argv = {ffmpeg.string(), "-v", "error", "-y"};
    // FFmpeg applies options to the next input only, so -f lavfi is repeated for each source.
    for (auto& in : inputs) {
      argv.push_back("-f");
      argv.push_back("lavfi");
      argv.push_back("-i");
      argv.push_back(in);
    }
    // Placed after the inputs and before the output name, these act as output options.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back((t / name).string());
    auto r = run_process(argv);
    // EXPECT, because the fatal form returns without a value and cannot be used in a function that
    // returns a path. The error text is read only when there is no process result.
    EXPECT_TRUE(r.ok() && r->success()) << name << ": " << (r.ok() ? r->err : r.error());
    return t / name;
  }
  // Names of the images now in the private folder; taken before and after a test, the two lists
  // show whether one was left behind.
  std::vector<std::string> thumbs_in_temp() {
    std::vector<std::string> out;
    for (auto& n : names_in(*private_temp_dir()))
      if (n.rfind(kThumbnailPrefix, 0) == 0) out.push_back(n);
    return out;
  }
  TempDir t;
  fs::path ffmpeg;
};

}  // namespace

// Real clips check the reader against what FFmpeg prints, not against text written for the test.
TEST_F(RealVideo, ProbesReportDurationBitRateAndSize) {
  // The odd.mp4 row needs yuv444p: yuv420p halves the colour planes, and 405 rows cannot be halved
  // evenly. The sound-only row expects no size.
  struct Case {
    const char* name;
    std::vector<std::string> inputs, extra;
    double duration;
    std::optional<std::uint32_t> width, height;
  } cases[] = {
      {"clip.mp4",
       {"testsrc2=size=320x240:rate=25:duration=2", "sine=duration=2"},
       {"-shortest", "-pix_fmt", "yuv420p"},
       2.0,
       320,
       240},
      {"odd.mp4", {"testsrc2=size=720x404:rate=25:duration=1,scale=720:405"}, {"-pix_fmt", "yuv444p"}, 1.0, 720, 405},
      {"clip.webm",
       {"testsrc2=size=176x144:rate=10:duration=1"},
       {"-c:v", "libvpx-vp9", "-deadline", "realtime"},
       1.0,
       176,
       144},
      {"tone.mp3", {"sine=duration=1"}, {}, 1.0, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path clip = make(c.name, c.inputs, c.extra);
    auto m = get_video_metadata(clip.string());
    ASSERT_TRUE(m.ok()) << m.error();
    // Containers count whole frames and sound packets, so a real duration may miss the requested
    // one slightly; 0.1 seconds allows for that.
    EXPECT_NEAR(m->duration, c.duration, 0.1);
    // The rate depends on the encoder, so only its presence and a value above zero are checked;
    // presence comes first because the next line reads it.
    ASSERT_TRUE(m->bitrate_kbps.has_value());
    EXPECT_GT(*m->bitrate_kbps, 0u);
    EXPECT_EQ(m->width, c.width);
    EXPECT_EQ(m->height, c.height);
  }
  // Something that is no media file probes to an empty record, not an error.
  write(t / "notes.mp4", "plain text");
  auto text = get_video_metadata((t / "notes.mp4").string());
  ASSERT_TRUE(text.ok()) << text.error();
  expect_metadata(*text, {0.0, none, none, none});
}

TEST_F(RealVideo, ThumbnailsOfLongShortAndSoundOnlyFiles) {
  // Taken first, so images that were already there do not count against this test.
  const auto before = thumbs_in_temp();
  fs::path two = make("two.mp4", {"testsrc2=size=320x240:rate=25:duration=2"}, {"-pix_fmt", "yuv420p"});
  // Half a second long, so the usual seek to 00:00:01 lands past its end.
  fs::path half = make("half.mp4", {"testsrc2=size=320x240:rate=25:duration=0.5"}, {"-pix_fmt", "yuv420p"});
  fs::path tone = make("tone.m4a", {"sine=duration=2"}, {});

  auto answer = dispatch_sync(nullptr, "generate_thumbnail", {{"filePath", two.string()}});
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(answer->is_string());
  const std::string url = *answer;
  const std::string head = "data:image/jpeg;base64,";
  ASSERT_EQ(url.rfind(head, 0), 0u);
  EXPECT_EQ(url.substr(head.size(), 4), "/9j/") << "JPEG bytes (FF D8 FF)";
  // The prefix alone would pass a comparison of first bytes only in part; more than 100 further
  // characters stand for at least 75 bytes of image.
  EXPECT_GT(url.size(), head.size() + 100);

  // No frame one second in: the middle one stands for the clip.
  const auto middle = generate_thumbnail(half.string());
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(middle->substr(head.size(), 4), "/9j/");
  EXPECT_EQ(generate_thumbnail(tone.string()), std::nullopt) << "no picture at all";
  EXPECT_EQ(generate_thumbnail((t / "missing.mp4").string()), std::nullopt);
  // The clip is the same one that gave a picture above, so the missing program is the only reason
  // left for no value.
  FakeFfmpeg::uninstall();
  EXPECT_EQ(generate_thumbnail(two.string()), std::nullopt) << "no FFmpeg found";
  set_ffmpeg_env_override(std::nullopt);
  // Covers the successes and the failures above together.
  EXPECT_EQ(thumbs_in_temp(), before) << "no temporary image remains";
}

// What tells a video that is still being written: FFmpeg's own words, or top-level sizes that
// reach past the end of the file.
TEST(VideoProbe, DataThatEndsEarly) {
  // These four lines need no FFmpeg and stand before the skip, so they are checked on every
  // machine.
  EXPECT_TRUE(parse_video_metadata("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found\n").truncated);
  EXPECT_TRUE(parse_video_metadata("[mov @ 0x1] stream 1, offset 0x2ba5: partial file\n").truncated);
  EXPECT_TRUE(parse_video_metadata("[matroska,webm @ 0x1] File ended prematurely\n").truncated);
  EXPECT_FALSE(parse_video_metadata("  Duration: 00:00:03.00, start: 0.000000, bitrate: 252 kb/s\n").truncated);

  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg on this machine";
  TempDir t;
  // Three containers with different layouts: MP4 boxes, Matroska elements and RIFF chunks each
  // store their sizes in their own way.
  for (const char* name : {"a.mp4", "b.mkv", "c.avi"}) {
    SCOPED_TRACE(name);
    auto made = run_process({ffmpeg->string(), "-v", "error", "-f", "lavfi", "-i",
                             "testsrc2=size=160x120:rate=10:duration=2", "-pix_fmt", "yuv420p", (t / name).string()});
    ASSERT_TRUE(made.ok() && made->exit_code == 0);
    const std::string bytes = read_file(t / name).value_or("");
    // The whole file must not be reported, or the cuts below would prove nothing.
    EXPECT_FALSE(container_ends_early(t / name));
    // Cuts near the start, in the middle and three bytes before the end; the last shows that even
    // a small loss is noticed. The explicit type of 40 lets the list have a single element type.
    for (std::size_t cut : {std::size_t{40}, bytes.size() / 2, bytes.size() - 3}) {
      // The copy has no extension, so its kind can only be told from its bytes.
      write(t / "cut", bytes.substr(0, cut));
      EXPECT_TRUE(container_ends_early(t / "cut")) << cut << " of " << bytes.size();
    }
  }
  // Read as a big-endian size, four of these letters are 0x74747474, or 1953789044, far past the
  // 4000 bytes present. The file must still not count as cut short, since it is none of the known
  // containers.
  write(t / "text.mp4", std::string(4000, 't'));
  EXPECT_FALSE(container_ends_early(t / "text.mp4"));
}
