// A delivered video is whole: every stream decodes to its end, every sound track and
// subtitle the container holds is kept (the rest named in a note), and a job that
// cannot give such a file says why in one line before or instead of delivering it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>

#include "commands/video/compress_video.h"
#include "commands/video/trim.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/output_check.h"
#include "unit/support/files.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;

namespace {

class WholeVideo : public RealFfmpegTest {
 protected:
  // FFmpeg's own arguments after "-y", writing `out`.
  void ffmpeg_make(const fs::path& out, std::vector<std::string> args) {
    fs::create_directories(out.parent_path());
    std::vector<std::string> argv = {ffmpeg.string(), "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok() && r->success()) << out << ": " << (r.ok() ? r->err : r.error());
  }
  // What a full decode of every stream prints at the error level: empty for a whole file.
  std::string decode_errors(const fs::path& p) {
    auto r =
        run_process({ffmpeg.string(), "-v", "error", "-i", p.string(), "-map", "0", "-c:s", "copy", "-f", "null", "-"});
    if (!r.ok()) return r.error();
    return r->success() ? r->err : "exit " + std::to_string(r->exit_code) + ": " + r->err;
  }
  // The codec of each stream, in order ("h264 aac aac subrip").
  std::string streams(const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-i", p.string()});
    if (!r.ok()) return "";
    std::string out;
    const std::regex stream(R"(Stream #0:[0-9]+[^:]*: (Video|Audio|Subtitle): ([a-z0-9_]+))");
    for (std::sregex_iterator it(r->err.begin(), r->err.end(), stream), end; it != end; ++it)
      out.append(out.empty() ? "" : " ").append((*it)[2].str());
    return out;
  }
  // The start and length of each stream and of the file, as FFmpeg's prober reads them.
  std::vector<double> times(const fs::path& p, const std::string& entries, const std::string& select = "") {
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0"};
    if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
    argv.push_back(p.string());
    auto r = run_process(argv);
    std::vector<double> v;
    if (!r.ok()) return v;
    std::istringstream in(r->out);
    for (std::string l; std::getline(in, l);) {
      std::istringstream cells(l);
      for (std::string c; std::getline(cells, c, ',');)
        if (!c.empty() && c != "N/A") v.push_back(std::stod(c));
    }
    return v;
  }
  // Two sound tracks and SubRip cues under an H.264 picture, `seconds` long.
  fs::path two_tracks_and_subtitles(const fs::path& out, int seconds = 3) {
    const fs::path srt = t / "cues.srt";
    write(srt,
          "1\n00:00:00,500 --> 00:00:01,200\nOne\n\n2\n00:00:01,300 --> 00:00:02,000\nTwo\n\n"
          "3\n00:00:02,100 --> 00:00:02,900\nThree\n\n");
    const std::string d = std::to_string(seconds);
    ffmpeg_make(out, {"-f",   "lavfi",      "-i",   "testsrc=size=64x48:rate=25:duration=" + d,
                      "-f",   "lavfi",      "-i",   "sine=duration=" + d,
                      "-f",   "lavfi",      "-i",   "sine=f=880:duration=" + d,
                      "-i",   srt.string(), "-map", "0",
                      "-map", "1",          "-map", "2",
                      "-map", "3",          "-c:v", "libx264",
                      "-c:a", "aac",        "-c:s", "srt"});
    return out;
  }
};

std::string bytes_of(const fs::path& p) { return read_file(p).value_or(""); }

// An MPEG program stream times only the first frame that starts in each packet, and where the
// encoder's frames fall depends on its thread count, so on some machines an H.264 output cannot
// be timed whole: then the job must fail in one line, never deliver it.
bool refused_as_not_whole(const VideoAnswer& r) {
  return !r.success && r.error.text.find("The output does not decode whole") != std::string::npos &&
         r.error.text.find('\n') == std::string::npos;
}

}  // namespace

TEST_F(WholeVideo, MpegTwoWithBFramesBecomesH264InMpgThatDecodesWhole) {
  // The reader of MPEG program streams recovers the timing of frames only while they come in
  // the order they are shown; H.264's reordered frames gave duplicate timestamps.
  const fs::path src = t / "in/city.mpg";
  ffmpeg_make(src, {"-f",   "lavfi",      "-i",   "testsrc=size=720x405:rate=25:duration=6",
                    "-f",   "lavfi",      "-i",   "sine=duration=6",
                    "-f",   "lavfi",      "-i",   "sine=f=880:duration=6",
                    "-map", "0",          "-map", "1",
                    "-map", "2",          "-t",   "6",
                    "-c:v", "mpeg2video", "-b:v", "3M",
                    "-bf",  "3",          "-c:a", "mp2"});
  const std::string source_bytes = bytes_of(src);
  for (const char* mode : {"folder", "inplace"}) {
    SCOPED_TRACE(mode);
    json options = {{"videoCodec", "h264"}};
    if (std::string(mode) == "inplace") options["outputMode"] = "inplace";
    auto r = flat(compress_video(nullptr, src.string(), (t / "out").string(), read_compression_options(options)));
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    if (!r.success) {
      EXPECT_TRUE(refused_as_not_whole(r)) << r.error.text;
      EXPECT_EQ(bytes_of(src), source_bytes);
      EXPECT_FALSE(fs::exists(t / "out" / "city.mpg"));
      continue;
    }
    ASSERT_FALSE(r.skipped);
    EXPECT_EQ(decode_errors(r.compressed_file_path), "");
    EXPECT_EQ(streams(r.compressed_file_path), "h264 mp2 mp2") << "both sound tracks stay";
  }
}

TEST_F(WholeVideo, TheCheckDecodesEveryFrameNotOnlyTheFirst) {
  // H.264 with reordered frames in an MPEG program stream: the first frame decodes, later
  // ones come with timestamps no reader can order. A still picture makes every frame after
  // the first a few bytes, so several start in one packet whatever the machine: a moving,
  // scaled picture gave frames whose sizes (and so the fault) depended on the processor.
  const fs::path bad = t / "bad.mpg";
  ffmpeg_make(bad, {"-f",      "lavfi",    "-i",   "color=c=gray:size=320x180:rate=25:duration=4",
                    "-f",      "lavfi",    "-i",   "sine=duration=4",
                    "-t",      "4",        "-c:v", "libx264",
                    "-crf",    "23",       "-bf",  "3",
                    "-preset", "veryfast", "-c:a", "mp2"});
  ASSERT_NE(decode_errors(bad), "") << "the fixture must show the fault";
  auto checked = check_output_stream(ffmpeg, bad, StreamKind::Video, "h264");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().rfind("The output does not decode whole: Application provided invalid", 0), 0u)
      << checked.error();
  EXPECT_EQ(checked.error().find('\n'), std::string::npos);
  EXPECT_EQ(checked.error().find(" @ 0x"), std::string::npos);
  // A whole file passes, and the codec asked for still counts.
  const fs::path good = t / "good.mkv";
  two_tracks_and_subtitles(good, 1);
  EXPECT_TRUE(check_output_stream(ffmpeg, good, StreamKind::Video, "h264").ok());
  EXPECT_EQ(check_output_stream(ffmpeg, good, StreamKind::Video, "hevc").error(),
            "The output's video stream is h264, not hevc");
  EXPECT_TRUE(check_output_stream(ffmpeg, good, StreamKind::Audio, "aac").ok());
}

TEST_F(WholeVideo, AReadBackStartedBeforeItsFileIsWrittenJudgesItAsACheckAfterwardsDoes) {
  const fs::path good = two_tracks_and_subtitles(t / "src/good.mkv", 1);
  // H.264 whose first picture's length runs past its sample: that frame does not decode.
  const fs::path broken = t / "src/broken.mp4";
  ffmpeg_make(broken, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "libx264"});
  std::string bytes = bytes_of(broken);
  const std::size_t sample = bytes.find("mdat") + 4;
  auto length_at = [&](std::size_t at) {
    return std::size_t(std::uint8_t(bytes[at])) << 24 | std::size_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::size_t(std::uint8_t(bytes[at + 2])) << 8 | std::size_t(std::uint8_t(bytes[at + 3]));
  };
  const std::size_t picture = sample + 4 + length_at(sample);  // after the encoder's note
  ASSERT_EQ(bytes[picture + 4] & 0x1f, 5) << "the fixture's first picture is where it is looked for";
  bytes.replace(picture, 4, "\x7f\xff\xff\xff");
  write(broken, bytes);
  write(t / "src/notes.mp4", "not a video\n");
  struct Case {
    fs::path source;
    const char* name;  // the output's name: quotes, '%' and a line break reach FFmpeg intact
    StreamKind kind;
    const char* codec;
    const char* error;  // the start of the answer; empty: it passes
  } cases[] = {
      {good, "it's a 'clip'.mkv", StreamKind::Video, "h264", ""},
      {good, "100% done.mkv", StreamKind::Video, "h264", ""},
      {good, "two\nlines.mkv", StreamKind::Video, "h264", ""},
      {good, "sound.mkv", StreamKind::Audio, "aac", ""},
      {good, "other.mkv", StreamKind::Video, "hevc", "The output's video stream is h264, not hevc"},
      {broken, "broken.mp4", StreamKind::Video, "h264", "The output's video stream does not decode: Invalid NAL unit"},
      {t / "src/notes.mp4", "notes.mp4", StreamKind::Video, "h264", "The output holds no video stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = t / "out" / c.name;
    fs::create_directories(out.parent_path());
    OutputReadBack ahead(ffmpeg, c.kind, c.codec, {}, false);
    fs::copy_file(c.source, out, fs::copy_options::overwrite_existing);
    const Result<void> early = ahead.check(out);
    const Result<void> late = check_output_stream(ffmpeg, out, c.kind, c.codec, {}, false);
    EXPECT_EQ(early.ok() ? "" : early.error(), late.ok() ? "" : late.error());
    const std::string seen = early.ok() ? "" : early.error();
    EXPECT_EQ(seen.rfind(c.error, 0), 0u) << seen;
    EXPECT_EQ(*c.error == '\0', seen.empty()) << seen;
  }
  // A cancel ends the waiting FFmpeg, and the answer says so.
  OutputReadBack stopped(
      ffmpeg, StreamKind::Video, "h264", [] { return true; }, false);
  EXPECT_EQ(stopped.check(good).error_kind(), ErrorKind::Cancelled);
}

TEST_F(WholeVideo, EverySoundTrackAndSubtitleIsKeptOrNamed) {
  const fs::path src = two_tracks_and_subtitles(t / "in/two.mkv");
  struct Case {
    const char* container;
    const char* streams;  // what the output holds
    const char* note;     // what the answer says it left out
  } cases[] = {
      {"mkv", "h264 aac aac subrip", ""},
      {"mp4", "h264 aac aac mov_text", ""},
      {"mov", "h264 aac aac mov_text", ""},
      {"webm", "vp9 opus opus webvtt", ""},
      {"avi", "h264 aac aac", "AVI cannot hold these subtitles: 1 subtitle stream is dropped"},
      {"ts", "h264 aac aac", "TS cannot hold these subtitles: 1 subtitle stream is dropped"},
      {"flv", "h264 aac",
       "FLV holds one sound track: the first of 2 is kept; FLV cannot hold these subtitles: 1 subtitle stream is "
       "dropped"},
      {"m4a", "aac aac", "M4A cannot hold these subtitles: 1 subtitle stream is dropped"},
      {"mp3", "mp3",
       "MP3 holds one sound track: the first of 2 is kept; MP3 cannot hold these subtitles: 1 subtitle stream is "
       "dropped"},
      {"gif", "gif",
       "GIF holds no sound: the sound tracks are dropped; GIF cannot hold these subtitles: 1 subtitle "
       "stream is dropped"},
  };
  std::vector<std::future<VideoAnswer>> jobs;
  for (const auto& c : cases)
    jobs.push_back(std::async(std::launch::async, [&, c] {
      return flat(compress_video(nullptr, src.string(), (t / "out" / c.container).string(),
                                 read_compression_options({{"videoFormat", c.container}})));
    }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].container);
    auto r = jobs[i].get();
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(streams(r.compressed_file_path), cases[i].streams);
    EXPECT_EQ(json(r).value("note", ""), cases[i].note);
    EXPECT_EQ(decode_errors(r.compressed_file_path), "");
  }
  // In place the tracks stay too: nothing is lost for good.
  auto r = flat(compress_video(nullptr, src.string(), (t / "out").string(),
                               read_compression_options({{"outputMode", "inplace"}})));
  ASSERT_TRUE(r.success) << r.error.text;
  EXPECT_EQ(streams(src), "h264 aac aac subrip");
}

TEST_F(WholeVideo, TrimKeepsEveryStreamAndCutsThemToTheRange) {
  const fs::path src = two_tracks_and_subtitles(t / "in/two.mkv");
  auto r = trim_video({{"inputPath", src.string()}, {"startTime", 1.0}, {"endTime", 2.5}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  const fs::path out = (*r)["outputPath"].get<std::string>();
  EXPECT_EQ(streams(out), "h264 aac aac subrip");
  EXPECT_EQ(decode_errors(out), "");
  // Every stream keeps its time from the cut: the first frame comes as long after the cut as
  // it came after 1.0 s in the source (whose picture starts a little after its sound). The cut
  // starts at 0 and the file's length is the range, each within a frame (25 per second); the
  // sound encoder's lead-in may move the whole file by less than that.
  const auto source_frames = times(src, "frame=pts_time", "v");
  const auto first = std::find_if(source_frames.begin(), source_frames.end(), [](double at) { return at >= 1.0; });
  ASSERT_NE(first, source_frames.end());
  const auto video = times(out, "stream=start_time", "v");
  ASSERT_EQ(video.size(), 1u);
  const double lead = video[0] - (*first - 1.0);
  EXPECT_NEAR(lead, 0.0, 0.04);
  const auto length = times(out, "format=duration");
  ASSERT_EQ(length.size(), 1u);
  EXPECT_NEAR(length[0] - lead, 1.5, 0.04);
  // The cues are cut with it: the one over the start begins at 0, the last one ends where the range does.
  const auto source_cues = times(src, "packet=pts_time,duration_time", "s");  // start, length, ...
  ASSERT_EQ(source_cues.size(), 6u);
  const auto cues = times(out, "packet=pts_time,duration_time", "s");
  ASSERT_EQ(cues.size(), 6u) << "three cues touch the range";
  EXPECT_NEAR(cues[0], lead, 0.002);
  EXPECT_NEAR(cues[0] + cues[1], source_cues[0] + source_cues[1] - 1.0 + lead, 0.002);
  EXPECT_NEAR(cues[2], source_cues[2] - 1.0 + lead, 0.002);
  EXPECT_NEAR(cues[4], source_cues[4] - 1.0 + lead, 0.002);
  EXPECT_NEAR(cues[4] + cues[5], 1.5 + lead, 0.002);
  // MP4 takes the cut cues as its own timed text.
  auto mp4 = trim_video(
      {{"inputPath", src.string()}, {"startTime", 1.0}, {"endTime", 2.5}, {"outputPath", (t / "cut.mp4").string()}});
  ASSERT_TRUE(mp4.ok()) << mp4.error();
  ASSERT_EQ((*mp4)["success"], true) << mp4->dump();
  EXPECT_EQ(streams(t / "cut.mp4"), "h264 aac aac mov_text");
  EXPECT_EQ(decode_errors(t / "cut.mp4"), "");
  // Where the container holds one sound track, the answer says so.
  auto flv = trim_video(
      {{"inputPath", src.string()}, {"startTime", 1.0}, {"endTime", 2.5}, {"outputPath", (t / "cut.flv").string()}});
  ASSERT_TRUE(flv.ok()) << flv.error();
  ASSERT_EQ((*flv)["success"], true) << flv->dump();
  EXPECT_EQ((*flv)["note"],
            "FLV holds one sound track: the first of 2 is kept; FLV cannot hold these subtitles: 1 subtitle stream is "
            "dropped");
}

TEST_F(WholeVideo, AnAnimatedGifIsTrimmedIntoAGif) {
  const fs::path src = t / "in/anim.gif";
  ffmpeg_make(src, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2"});
  auto r = trim_video({{"inputPath", src.string()}, {"startTime", 0.5}, {"endTime", 1.5}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  const fs::path out = (*r)["outputPath"].get<std::string>();
  EXPECT_EQ(out.extension(), ".gif");
  EXPECT_EQ(streams(out), "gif");
  EXPECT_EQ(decode_errors(out), "");
}

TEST_F(WholeVideo, ReasonsInOneLineBeforeFfmpegEncodes) {
  // Text under a video's name, and an MP4 cut before its index: the probe finds no stream.
  write(t / "in/notes.mp4", std::string(5000, 'x'));
  const fs::path whole = t / "full.mp4";
  ffmpeg_make(whole, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264"});
  const std::string full = bytes_of(whole);
  write(t / "in/cut.mp4", full.substr(0, full.size() / 2));  // the index comes last
  for (const char* name : {"notes.mp4", "cut.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path in = t / "in" / name;
    const std::string before = bytes_of(in);
    auto r = flat(compress_video(nullptr, in.string(), (t / "out").string(), read_compression_options(json::object())));
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text, "The file is not a readable video");
    EXPECT_EQ(bytes_of(in), before);
    EXPECT_TRUE(!fs::exists(t / "out") || fs::is_empty(t / "out"));
    auto cut = trim_video({{"inputPath", in.string()}, {"startTime", 0.0}, {"endTime", 1.0}});
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(*cut, (json{{"error", "The file is not a readable video"}, {"success", false}}));
  }
}

TEST_F(WholeVideo, AFullOutputDiskIsSaidInOneLine) {
  const fs::path disk = t / "small";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << os_error_text(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path src = t / "in/big.mkv";
  ffmpeg_make(src, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-c:v", "libx264", "-crf", "0",
                    "-preset", "ultrafast"});
  const std::string before = bytes_of(src);
  auto r = flat(compress_video(nullptr, src.string(), disk.string(),
                               read_compression_options({{"videoCrf", 0}, {"preset", "ultrafast"}})));
  ASSERT_FALSE(r.rejects_call) << r.error.text;
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.text, "Not enough space on the output disk");
  EXPECT_EQ(bytes_of(src), before);
  EXPECT_TRUE(fs::is_empty(disk)) << "no work file stays";
  auto cut = trim_video(
      {{"inputPath", src.string()}, {"startTime", 0.0}, {"endTime", 4.0}, {"outputPath", (disk / "cut.mkv").string()}});
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(*cut, (json{{"error", "Not enough space on the output disk"}, {"success", false}}));
  EXPECT_TRUE(fs::is_empty(disk));
}

TEST_F(WholeVideo, EveryCodecStaysWithinAReachableTargetSize) {
  const fs::path src = t / "in/clip.mp4";
  ffmpeg_make(src, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi", "-i",
                    "sine=duration=3", "-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-crf", "12", "-preset",
                    "ultrafast", "-c:a", "aac"});
  const double target_mb = 0.1;
  std::vector<std::pair<std::string, std::future<VideoAnswer>>> jobs;
  for (const char* codec : {"h264", "h265", "vp9", "av1"})
    jobs.emplace_back(codec, std::async(std::launch::async, [&, codec] {
                        return flat(compress_video(nullptr, src.string(), (t / "out" / codec).string(),
                                                   read_compression_options({{"videoCodec", codec},
                                                                             {"videoFormat", "mkv"},
                                                                             {"targetSizeMode", true},
                                                                             {"targetSizeMB", target_mb}})));
                      }));
  for (auto& [codec, job] : jobs) {
    SCOPED_TRACE(codec);
    auto r = job.get();
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_LE(static_cast<double>(r.compressed_file_size), target_mb * 1024 * 1024) << r.compressed_file_size;
  }
}

TEST_F(WholeVideo, KeptTimestampsOfASkippedInPlaceJobKeepBothTimes) {
  // A source no encode makes smaller: the job drops its output and the source stays as it was.
  const fs::path src = t / "in/small.mp4";
  ffmpeg_make(src, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264", "-crf", "51"});
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // older than a day: a read moves the access time
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), old, 0), 0);
  auto r = flat(
      compress_video(nullptr, src.string(), (t / "out").string(),
                     read_compression_options({{"outputMode", "inplace"}, {"metadata", {{"keepTimestamps", true}}}})));
  ASSERT_FALSE(r.rejects_call) << r.error.text;
  ASSERT_TRUE(r.success) << r.error.text;
  ASSERT_TRUE(r.skipped);
  EXPECT_EQ(times_differ(src, old[0], old[1]), "");
}

TEST_F(WholeVideo, KindsTheOtherTestsDoNotMakeComeOutWhole) {
  struct Kind {
    const char* name;
    std::vector<std::string> args;  // after the test card's input
    const char* streams;            // what every output holds
  } kinds[] = {
      {"vfr.mkv",
       {"-vf", "setpts='if(lt(N,10),N*0.1,1+(N-10)*0.02)/TB'", "-fps_mode", "vfr", "-c:v", "libx264", "-c:a", "aac"},
       "h264 aac"},
      {"ten.mkv", {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-c:a", "aac"}, "h264 aac"},
      {"full.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "aac"}, "h264 aac"},
      {"odd.mp4", {"-vf", "scale=97:61", "-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "aac"}, "h264 aac"},
      {"turned.mp4", {"-c:v", "libx264", "-metadata:s:v", "rotate=90", "-c:a", "aac"}, "h264 aac"},
      {"laced.mpg", {"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-bf", "2", "-c:a", "mp2"}, "h264 mp2"},
  };
  std::vector<std::future<VideoAnswer>> jobs;
  for (const auto& k : kinds) {
    std::vector<std::string> args = {"-f",       "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                                     "-f",       "lavfi", "-i", "sine=duration=2",
                                     "-shortest"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    ffmpeg_make(t / "in" / k.name, args);
    jobs.push_back(std::async(std::launch::async, [&, name = std::string(k.name)] {
      return flat(compress_video(nullptr, (t / "in" / name).string(), (t / "out").string(),
                                 read_compression_options(json::object())));
    }));
  }
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i].name);
    auto r = jobs[i].get();
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    if (std::string_view(kinds[i].name).ends_with(".mpg") && !r.success) {
      EXPECT_TRUE(refused_as_not_whole(r)) << r.error.text;
      continue;
    }
    ASSERT_TRUE(r.success) << r.error.text;
    // A result no smaller than its source is dropped, and the source delivered as it is.
    EXPECT_EQ(streams(r.compressed_file_path), r.skipped ? streams(t / "in" / kinds[i].name) : kinds[i].streams);
    EXPECT_EQ(decode_errors(r.compressed_file_path), "");
  }
}

TEST_F(WholeVideo, AnMpgWhoseFramesNoReaderCanTimeIsNeverDelivered) {
  // Frames of a few bytes share the packets of an MPEG program stream, so most carry no time
  // and FFmpeg's reader gives several frames the same one.
  const fs::path src = t / "in/tiny.mkv";
  ffmpeg_make(src, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=3", "-f", "lavfi", "-i",
                    "sine=duration=3", "-c:v", "libx264", "-c:a", "aac"});
  const std::string before = bytes_of(src);
  for (const char* mode : {"folder", "inplace"}) {
    SCOPED_TRACE(mode);
    json options = {{"videoFormat", "mpg"}};
    if (std::string(mode) == "inplace") options["outputMode"] = "inplace";
    auto r = flat(compress_video(nullptr, src.string(), (t / "out").string(), read_compression_options(options)));
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    ASSERT_FALSE(r.success) << r.compressed_file_path;
    EXPECT_EQ(
        r.error.text.rfind("FFmpeg wrote no playable MPG file for \"tiny.mkv\": The output does not decode whole: "
                           "Application provided invalid, non monotonically increasing dts",
                           0),
        0u)
        << r.error.text;
    EXPECT_EQ(r.error.text.find('\n'), std::string::npos);
    EXPECT_EQ(bytes_of(src), before);
    EXPECT_EQ(names_in(t / "in"), std::vector<std::string>{"tiny.mkv"});
    EXPECT_TRUE(!fs::exists(t / "out") || fs::is_empty(t / "out"));
  }
}
