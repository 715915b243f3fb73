// What a video job keeps of its source and what its answer says about it, with Debian's FFmpeg
// and clips made from its test sources: a cut source, cover pictures, alpha, subtitles and
// fonts, refusals the probe decides, and the reason of a failed run.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "commands/video/compress_video.h"
#include "commands/video/thumbnail.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#include "engine/video/probe.h"
#include "engine/video/transcode.h"
#include "engine/video/video_job.h"
#include "mcp/tools.h"
#include "unit/support/files.h"
#include "unit/support/real_ffmpeg.h"

using namespace qv;
using namespace qv::testing;

namespace {

class VideoStreams : public RealFfmpegTest {
 protected:
  // FFmpeg run on its own with `args`; the test stops when it fails.
  void ff(std::vector<std::string> args) {
    fs::create_directories(fs::path(args.back()).parent_path());
    args.insert(args.begin(), {ffmpeg.string(), "-v", "error", "-y"});
    auto r = run_process(args);
    ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
  }
  // FFmpeg's description of a file.
  std::string described(const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-i", p.string()});
    return r.ok() ? r->err : "";
  }
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  double duration_of(const fs::path& p) { return parse_video_metadata(described(p)).duration; }
  // The job itself, counting FFmpeg's progress lines: none means no transcode ran.
  VideoCompressionResult job(const fs::path& in, const fs::path& out, const json& options, int* progress = nullptr) {
    VideoJobInput j;
    j.input_path = in.string();
    j.output_folder = out.string();
    j.options = read_compression_options(options);
    j.ffmpeg = [this]() -> Result<fs::path> { return ffmpeg; };
    j.on_progress = [progress](const std::string&, double) {
      if (progress) ++*progress;
    };
    return compress_video_file(j);
  }
};

}  // namespace

TEST_F(VideoStreams, ACutSourceIsNeverReplacedAndItsAnswerSaysHowMuchWasRead) {
  const fs::path whole =
      make_clip("whole.mp4", {"-c:v", "libx264", "-crf", "4", "-movflags", "+faststart"}, 4, "64x64");
  const std::string bytes = read_file(whole).value();
  const std::string half = bytes.substr(0, bytes.size() / 2);
  write(t / "in/cut.mp4", half);
  write(t / "place/cut.mp4", half);

  auto in_place = job(t / "place/cut.mp4", "", {{"outputMode", "inplace"}});
  EXPECT_FALSE(in_place.success);
  EXPECT_EQ(in_place.error.text, kDamagedInPlaceText);
  EXPECT_EQ(read_file(t / "place/cut.mp4").value_or(""), half) << "the source stays byte for byte";
  EXPECT_EQ(names_in(t / "place"), std::vector<std::string>{"cut.mp4"});

  // Into a folder: what could be read is delivered, and the note says how much that is; the
  // same when the source is kept (a lossless encode is larger than it).
  for (const json& options : {json::object(), json{{"videoCrf", 0}}}) {
    SCOPED_TRACE(options.dump());
    fs::remove_all(t / "out");
    auto r = job(t / "in/cut.mp4", t / "out", options);
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(r.skipped, options.contains("videoCrf"));
    const std::regex said(
        "The source is damaged \\(its data ends early\\): ([0-9.]+) of its 4\\.0 seconds could be read");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.note, m, said)) << r.note;
    const double read = std::stod(m[1]);
    EXPECT_GT(read, 1.0);
    EXPECT_LT(read, 3.5);
    if (!r.skipped) EXPECT_NEAR(duration_of(r.compressed_file_path), read, 0.35);
  }
}

TEST_F(VideoStreams, CoverPicturesFontsAndSubtitlesTheContainerHoldsAreKept) {
  const fs::path plain = make_clip("plain.mp4", {"-c:v", "libx264"}, 1, "64x64");
  ff({"-f", "lavfi", "-i", "color=red:size=32x32", "-frames:v", "1", (t / "cover.png").string()});
  const fs::path covered = t / "in/covered.mp4";
  ff({"-i", plain.string(), "-i", (t / "cover.png").string(), "-map", "0", "-map", "1", "-c", "copy",
      "-disposition:v:1", "attached_pic", covered.string()});
  write(t / "cues.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n");
  write(t / "font.ttf", "not really a font");
  const fs::path ass = t / "in/ass.mkv";
  ff({"-i", plain.string(), "-i", (t / "cues.srt").string(), "-attach", (t / "font.ttf").string(), "-metadata:s:t",
      "mimetype=font/ttf", "-map", "0", "-map", "1", "-c", "copy", "-c:s", "ass", "-metadata:s:s:0", "language=fra",
      ass.string()});
  const fs::path mov_text = t / "in/text.mp4";
  ff({"-i", plain.string(), "-i", (t / "cues.srt").string(), "-map", "0", "-map", "1", "-c", "copy", "-c:s", "mov_text",
      "-metadata:s:s:0", "language=fra", mov_text.string()});

  struct Case {
    fs::path source;
    const char* format;
    std::vector<std::string> held;  // in the output's description
    std::string note;               // what it says is left out
  } cases[] = {
      {covered, "mp4", {"(attached pic)"}, ""},
      {covered, "m4a", {"(attached pic)", "Audio: aac"}, ""},
      {covered, "mkv", {}, "MKV cannot hold a cover picture: it is dropped"},
      {ass, "mkv", {"Attachment:", "(fra): Subtitle: ass"}, ""},
      {ass, "webm", {"(fra): Subtitle: webvtt"}, "WebM cannot hold attached files: 1 attachment (a font) is dropped"},
      {mov_text, "webm", {"(fra): Subtitle: webvtt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " into " + c.format);
    const fs::path out = t / ("out-" + c.source.stem().string() + "-" + c.format);
    auto r = job(c.source, out, {{"videoFormat", c.format}});
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(r.note, c.note);
    const std::string d = described(r.compressed_file_path);
    for (const auto& h : c.held) EXPECT_NE(d.find(h), std::string::npos) << h << "\n" << d;
    EXPECT_NEAR(duration_of(r.compressed_file_path), 1.0, 0.2);
  }
  // Where a container cannot hold them, the note says what is dropped.
  auto flv = job(ass, t / "out-flv", {{"videoFormat", "flv"}});
  ASSERT_TRUE(flv.success) << flv.error.text;
  EXPECT_EQ(flv.note,
            "FLV cannot hold these subtitles: 1 subtitle stream is dropped; FLV cannot hold attached files: 1 "
            "attachment (a font) is dropped");
}

TEST_F(VideoStreams, Vp9AlphaIntoWebmKeepsItsAlphaPlaneAndAnOpaqueOutputIsNotTaggedSo) {
  const fs::path src = t / "in/alpha.webm";
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1,format=yuva420p,geq=lum='lum(X,Y)':a='X*4'", "-c:v",
      "libvpx-vp9", "-pix_fmt", "yuva420p", "-deadline", "realtime", src.string()});
  // The alpha plane of the first frame, as libvpx decodes it.
  auto alpha_plane = [&](const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-v", "error", "-c:v", "libvpx-vp9", "-i", p.string(), "-frames:v", "1",
                          "-vf", "alphaextract", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    return r.ok() && r->success() ? r->out : std::string();
  };
  const std::string before = alpha_plane(src);
  ASSERT_EQ(before.size(), 64u * 64u);

  auto webm = job(src, t / "out-webm", json::object());
  ASSERT_TRUE(webm.success) << webm.error.text;
  const std::string after = alpha_plane(webm.compressed_file_path);
  ASSERT_EQ(after.size(), before.size()) << "the output has an alpha plane";
  double diff = 0;
  int clear = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    diff += std::abs(static_cast<unsigned char>(after[i]) - static_cast<unsigned char>(before[i]));
    if (static_cast<unsigned char>(after[i]) < 128) ++clear;
  }
  EXPECT_LT(diff / after.size(), 6.0);
  EXPECT_GT(clear, 64 * 20) << "half the picture is see-through";

  auto mkv = job(src, t / "out-mkv", {{"videoFormat", "mkv"}, {"videoCodec", "h264"}});
  ASSERT_TRUE(mkv.success) << mkv.error.text;
  EXPECT_EQ(to_lower_utf8(described(mkv.compressed_file_path)).find("alpha_mode"), std::string::npos);
}

TEST_F(VideoStreams, WhatTheProbeShowsCannotBeWrittenIsRefusedBeforeFfmpegRuns) {
  const fs::path sound = t / "in/sound.mp4";
  ff({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", sound.string()});
  const fs::path silent = t / "in/silent.mp4";
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1", "-c:v", "libx264", silent.string()});
  const std::string sound_only = "The file holds sound only, no video: it cannot be written as ";
  struct Case {
    fs::path source;
    json options;
    std::string error;
  } cases[] = {
      {sound, {{"videoFormat", "mkv"}}, sound_only + "MKV; choose MP3, M4A or WAV"},
      {sound, {{"videoFormat", "webm"}}, sound_only + "WebM; choose MP3, M4A or WAV"},
      {sound, {{"outputMode", "inplace"}}, sound_only + "MP4; choose MP3, M4A or WAV"},
      {sound,
       {{"targetSizeMode", true}, {"videoTargetSizeMb", 1}},
       "The file holds sound only: a target size is for videos; compress it without one"},
      {silent, {{"videoFormat", "mp3"}}, "The file holds no sound: it cannot be written as MP3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    int progress = 0;
    const bool in_place = c.options.contains("outputMode");
    const std::string before = read_file(c.source).value();
    auto r = job(c.source, in_place ? fs::path() : t / "out", c.options, &progress);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text, c.error);
    EXPECT_EQ(progress, 0) << "no transcode ran";
    EXPECT_EQ(read_file(c.source).value_or(""), before);
    EXPECT_FALSE(fs::exists(t / "out") && !fs::is_empty(t / "out"));
  }
  // The same file as sound is written.
  auto m4a = job(sound, t / "out-m4a", {{"videoFormat", "m4a"}});
  ASSERT_TRUE(m4a.success) << m4a.error.text;
  EXPECT_NEAR(duration_of(m4a.compressed_file_path), 1.0, 0.1);
}

TEST_F(VideoStreams, AFailedRunGivesFfmpegsLastErrorLineNotEveryFramesComplaint) {
  const fs::path whole = t / "whole.ts";
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=2", "-c:v", "libx264", "-g", "1000", whole.string()});
  // The first packets, with the only keyframe and the picture parameters, cut away.
  write(t / "in/nokey.ts", read_file(whole).value().substr(188 * 20));
  auto r = job(t / "in/nokey.ts", t / "out", json::object());
  ASSERT_FALSE(r.success);
  SCOPED_TRACE(r.error.text);
  EXPECT_LE(count(r.error.text, "\n"), 1);
  EXPECT_EQ(r.error.text.find("PPS"), std::string::npos);
  EXPECT_EQ(r.error.text.find(" @ 0x"), std::string::npos);
  EXPECT_EQ(r.error.text.find("Conversion failed!"), std::string::npos);
  EXPECT_NE(r.error.text.find("stream"), std::string::npos) << "FFmpeg's own cause";
}

TEST(VideoFailureReason, TheLastTwoDistinctLinesWithoutAddresses) {
  struct Case {
    const char* name;
    std::string err;
    std::string reason;
  } cases[] = {
      {"nothing", "", ""},
      {"one line", "Unknown encoder 'x'\n", "Unknown encoder 'x'"},
      {"a decoder's complaints give way to the cause",
       "[h264 @ 0x55d0] non-existing PPS 0 referenced\n[h264 @ 0x55d1] no frame!\n"
       "[h264 @ 0x55d0] non-existing PPS 0 referenced\n    Last message repeated 8 times\n"
       "Cannot determine format of input stream 0:0 after EOF\nError marking filters as finished\nConversion failed!\n",
       "Cannot determine format of input stream 0:0 after EOF\nError marking filters as finished"},
      {"a repeated line counts once", "a\nb\na\n", "b\na"},
      {"a bracket that is no address stays", "[error] x\n", "[error] x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg_failure_reason(c.err), c.reason) << c.name;
}

TEST_F(VideoStreams, HdrIsKeptWhereTheCodecCarriesItElseMappedToBt709AndTaggedSo) {
  const fs::path src = t / "in/hdr.mp4";
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
      "-x265-params",
      "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,"
      "3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400:hdr10=1",
      "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", src.string()});
  // The first frame's colour tags and light-level side data, as FFmpeg hands them to a filter.
  auto frame_info = [&](const fs::path& p) {
    auto r = run_process(
        {ffmpeg.string(), "-hide_banner", "-i", p.string(), "-frames:v", "1", "-vf", "showinfo", "-f", "null", "-"});
    return r.ok() ? r->err : std::string();
  };
  ASSERT_NE(frame_info(src).find("mastering display"), std::string::npos);

  struct Case {
    const char* codec;
    std::vector<std::string> held, not_held;
  } cases[] = {
      {"h264", {"yuv420p(tv, bt709", "color_trc:bt709"}, {"smpte2084", "bt2020", "mastering display"}},
      {"h265", {"yuv420p10le(tv, bt2020nc/bt2020/smpte2084", "color_trc:smpte2084"}, {"bt709"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    auto r = job(src, t / (std::string("out-") + c.codec), {{"videoCodec", c.codec}});
    ASSERT_TRUE(r.success) << r.error.text;
    const std::string info = described(r.compressed_file_path) + frame_info(r.compressed_file_path);
    for (const auto& h : c.held) EXPECT_NE(info.find(h), std::string::npos) << h << "\n" << info;
    for (const auto& h : c.not_held) EXPECT_EQ(info.find(h), std::string::npos) << h << "\n" << info;
    EXPECT_NEAR(duration_of(r.compressed_file_path), 1.0, 0.15);
  }
}

TEST_F(VideoStreams, AClipUnderASecondHasTheThumbnailOfItsMiddle) {
  const fs::path clip = make_clip("short.mp4", {"-c:v", "libx264"}, 0.5, "64x64");
  auto url = generate_thumbnail(clip.string());
  ASSERT_TRUE(url.has_value());
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url->substr(0, prefix.size()), prefix);
  write(t / "thumb.jpg", base64_decode(url->substr(prefix.size())).value_or(""));
  // Its pixels against the clip's middle frame.
  auto gray = [&](std::vector<std::string> in) {
    std::vector<std::string> a = {ffmpeg.string(), "-v", "error"};
    a.insert(a.end(), in.begin(), in.end());
    a.insert(a.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    auto r = run_process(a);
    return r.ok() && r->success() ? r->out : std::string();
  };
  const std::string thumb = gray({"-i", (t / "thumb.jpg").string()});
  const std::string middle = gray({"-ss", "0.25", "-i", clip.string()});
  ASSERT_EQ(thumb.size(), 64u * 64u);
  ASSERT_EQ(middle.size(), thumb.size());
  double diff = 0;
  for (std::size_t i = 0; i < thumb.size(); ++i)
    diff += std::abs(static_cast<unsigned char>(thumb[i]) - static_cast<unsigned char>(middle[i]));
  EXPECT_LT(diff / thumb.size(), 8.0);
}

TEST_F(VideoStreams, OggAndFlacAreMediaForTheToolServerAndThePageRefusesWhatIsNone) {
  const fs::path ogv = t / "in/clip.ogv";
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1", "-c:v",
      "libtheora", "-q:v", "10", "-c:a", "libvorbis", ogv.string()});
  const fs::path flac = t / "in/tone.flac";
  ff({"-f", "lavfi", "-i", "sine=duration=1", flac.string()});
  const fs::path ogg = t / "in/tone.ogg";
  ff({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libvorbis", ogg.string()});
  struct Case {
    fs::path source;
    const char* codec;  // of the output's first stream
    const char* kind;
  } cases[] = {{ogv, "theora", "Video"}, {flac, "flac", "Audio"}, {ogg, "vorbis", "Audio"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    auto info = mcp::get_media_info({{"filePath", c.source.string()}});
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["isMedia"], true);
    EXPECT_EQ((*info)["mediaType"], "video");
    EXPECT_NEAR((*info)["durationSeconds"].get<double>(), 1.0, 0.1);
    const fs::path out = t / ("out-" + c.source.extension().string().substr(1));
    auto r = mcp::compress_media({{"filePath", c.source.string()}, {"outputPath", out.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["success"], true) << r->dump();
    const std::string written = (*r)["compressedFilePath"].get<std::string>();
    EXPECT_EQ(fs::path(written).extension(), c.source.extension());
    const std::string d = described(written);
    EXPECT_NE(d.find(std::string(c.kind) + ": " + c.codec), std::string::npos) << d;
    EXPECT_NEAR(duration_of(written), 1.0, 0.15);
  }
  // The page's own call takes video and sound only.
  write(t / "in/photo.png", "not a video");
  CommandRequest req;
  req.args = {{"inputPath", (t / "in/photo.png").string()},
              {"outputFolder", (t / "out-png").string()},
              {"options", json::object()}};
  auto page = cmd::compress_video(req);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), "\"photo.png\" is not a video or sound file");
  EXPECT_FALSE(fs::exists(t / "out-png"));
}

TEST_F(VideoStreams, SizeTargetsOfAThirdAreMetWithinFifteenPercentOrTheAnswerSaysTheFloorForbids) {
  // Sources rich enough that a third of them lies above the lowest video rate; the card moves,
  // so the encoder cannot fill a raised rate with nothing.
  auto card = [](const std::string& size, int rate, const std::string& seconds) {
    return "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + seconds;
  };
  const std::vector<std::string> rich = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "16"};
  auto made = [&](const std::string& name, std::vector<std::string> inputs, std::vector<std::string> tail) {
    const fs::path p = t / "in" / name;
    inputs.insert(inputs.end(), rich.begin(), rich.end());
    inputs.insert(inputs.end(), tail.begin(), tail.end());
    inputs.push_back(p.string());
    ff(inputs);
    return p;
  };
  const fs::path ts =
      made("clip.ts", {"-f", "lavfi", "-i", card("640x360", 25, "2"), "-f", "lavfi", "-i", "sine=duration=2"},
           {"-c:a", "aac", "-b:a", "128k"});
  const fs::path two = made("two.mkv",
                            {"-f", "lavfi", "-i", card("640x360", 25, "2"), "-f", "lavfi", "-i", "sine=duration=2",
                             "-f", "lavfi", "-i", "sine=frequency=880:duration=2"},
                            {"-map", "0", "-map", "1", "-map", "2", "-c:a", "aac", "-b:a", "160k", "-metadata:s:a:0",
                             "language=eng", "-metadata:s:a:1", "language=fra"});
  const fs::path big =
      made("big.mp4", {"-f", "lavfi", "-i", card("3840x2160", 5, "1"), "-f", "lavfi", "-i", "sine=duration=1"},
           {"-c:a", "aac", "-shortest"});
  const fs::path brief =
      made("brief.mp4", {"-f", "lavfi", "-i", card("640x360", 25, "0.4"), "-f", "lavfi", "-i", "sine=duration=0.4"},
           {"-c:a", "aac", "-shortest"});
  struct Case {
    fs::path source;
    std::size_t audio;  // sound tracks in the output
  } cases[] = {{ts, 1}, {two, 2}, {big, 1}, {brief, 1}};
  for (const auto& c : cases) {
    const double mb = static_cast<double>(fs::file_size(c.source)) / 3.0 / (1024 * 1024);
    SCOPED_TRACE(c.source.filename().string() + " at " + std::to_string(mb) + " MB");
    auto r = job(c.source, t / ("out-" + c.source.stem().string()), {{"targetSizeMode", true}, {"targetSizeMB", mb}});
    ASSERT_TRUE(r.success) << r.error.text;
    const double share = static_cast<double>(r.compressed_file_size) / (mb * 1024 * 1024);
    EXPECT_GE(share, 0.85);
    EXPECT_LE(share, 1.0);
    EXPECT_EQ(r.note, "");
    const VideoMetadata out = parse_video_metadata(described(r.compressed_file_path));
    EXPECT_EQ(out.audio_streams, c.audio);
    EXPECT_NEAR(out.duration, parse_video_metadata(described(c.source)).duration, 0.15);
  }
  // Below what the lowest video rate gives, the answer says so.
  auto tiny = job(two, t / "out-tiny", {{"targetSizeMode", true}, {"targetSizeMB", 0.005}});
  ASSERT_TRUE(tiny.success) << tiny.error.text;
  EXPECT_GT(tiny.compressed_file_size, 0.005 * 1024 * 1024);
  EXPECT_NE(tiny.note.find("The target of 0.005 MB cannot be met: at the lowest video rate (50 kbit/s) the file is "),
            std::string::npos)
      << tiny.note;
}

TEST_F(VideoStreams, EveryFfmpegOfAJobOnBatchWorkRunsUnderTheUsualPolicy) {
  // FFmpeg in a wrapper that notes its scheduling policy (0 the usual one, 3 the batch one).
  // Lossless, so the output is smaller and read back before it is delivered.
  const fs::path clip = make_clip("clip.mp4", {"-c:v", "libx264", "-crf", "0"}, 1, "64x64");
  const fs::path log = t / "policies.txt";
  write(t / "bin/ffmpeg", "#!/bin/sh\nwhile IFS=': ' read -r k v; do [ \"$k\" = policy ] && echo \"$v\" >> '" +
                              log.string() + "'; done < /proc/$$/sched\nexec '" + ffmpeg.string() + "' \"$@\"\n");
  fs::permissions(t / "bin/ffmpeg", fs::perms::owner_all);
  VideoCompressionResult r;
  bool batch_after = false;
  std::thread task([&] {
    run_as_background_work();
    VideoJobInput j;
    j.input_path = clip.string();
    j.output_folder = (t / "out").string();
    j.ffmpeg = [this]() -> Result<fs::path> { return t / "bin/ffmpeg"; };
    r = compress_video_file(j);
    batch_after = runs_as_background_work();
  });
  task.join();
  ASSERT_TRUE(r.success) << r.error.text;
  EXPECT_TRUE(batch_after) << "the task is batch work again once the job ends";
  const std::string seen = read_file(log).value_or("");
  EXPECT_GE(count(seen, "\n"), 3) << "the probe, the encode and the read-back: " << seen;
  EXPECT_EQ(count(seen, "0\n"), count(seen, "\n")) << seen;
}

TEST(VideoProbeStreams, CoversAttachmentsAlphaAndHdrAreToldApart) {
  const VideoMetadata m = parse_video_metadata(
      "Input #0, matroska,webm, from 'a.mkv':\n"
      "  Stream #0:0: Video: vp9 (Profile 2), yuv420p10le(tv, bt2020nc/bt2020/smpte2084), 64x64, 10 fps\n"
      "    Metadata:\n"
      "      alpha_mode      : 1\n"
      "  Stream #0:1(eng): Audio: opus, 48000 Hz, stereo\n"
      "    Metadata:\n"
      "      alpha_mode      : 1\n"
      "  Stream #0:2: Video: png, rgb24(pc), 32x32, 90k tbr, 90k tbn (attached pic)\n"
      "  Stream #0:3: Subtitle: ass\n"
      "  Stream #0:4: Attachment: ttf\n");
  EXPECT_EQ(m.video_streams, 1u);
  EXPECT_EQ(m.cover_pictures, std::vector<std::size_t>{1});
  EXPECT_EQ(m.attachments, 1u);
  EXPECT_EQ(m.video_codec, "vp9");
  EXPECT_TRUE(m.alpha);
  EXPECT_TRUE(m.hdr);
  const VideoMetadata plain = parse_video_metadata(
      "  Stream #0:0: Video: h264 (High), yuv420p(tv, bt709), 64x64\n"
      "  Stream #0:1: Audio: aac\n    Metadata:\n      alpha_mode      : 1\n");
  EXPECT_FALSE(plain.alpha) << "the tag of another stream";
  EXPECT_FALSE(plain.hdr);
  EXPECT_TRUE(plain.cover_pictures.empty());
}
