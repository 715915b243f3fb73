// What a viewer sees of a cut or compressed video: picture and sound in step (a flash and a
// beep made at one instant, measured in the decoded output), whole pictures from an interlaced
// source (FFmpeg's field detector on the output), and a resolution class that bounds the
// picture as it is shown, whichever way it lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <sstream>

#include "commands/video/trim.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "engine/video/encode_settings.h"
#include "engine/video/probe.h"
#include "engine/video/trim_arguments.h"
#include "engine/video/video_job.h"
#include "unit/support/files.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;

namespace {

// What FFmpeg's field detector counts over every frame of a file.
struct FieldCounts {
  long woven = 0, whole = 0;  // frames of two fields (either order), progressive frames
};

class SeenVideo : public RealFfmpegTest {
 protected:
  // FFmpeg run on its own with `args` (its output last); the test stops when it fails.
  void ff(std::vector<std::string> args) {
    fs::create_directories(fs::path(args.back()).parent_path());
    args.insert(args.begin(), {ffmpeg.string(), "-v", "error", "-y"});
    auto r = run_process(args);
    ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
  }
  // Black frames at `rate` with frames `flash` to `flash` + 2 white, and silence with a 1 kHz beep
  // from `at` (the first white frame's time) for 0.1 s; `keep` selects the frames that stay (a gap).
  fs::path flash_and_beep(const std::string& name, const std::string& rate, double seconds, int flash, double at,
                          const std::string& keep = "") {
    const fs::path out = t / "in" / name;
    char picture[512], sound[256];
    std::snprintf(picture, sizeof picture,
                  "color=c=black:s=160x120:r=%s:d=%g,format=yuv420p,drawbox=c=white:t=fill:enable='between(n,%d,%d)'%s",
                  rate.c_str(), seconds, flash, flash + 2, keep.empty() ? "" : (",select='" + keep + "'").c_str());
    std::snprintf(sound, sizeof sound, "aevalsrc='0.8*sin(2*PI*1000*t)*between(t,%.6f,%.6f)':s=48000:d=%g", at,
                  at + 0.1, seconds);
    // The sound at a high rate, so a compressed copy comes out smaller and is delivered.
    ff({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", sound, "-fps_mode", "passthrough", "-c:v", "libx264", "-c:a",
        "aac", "-b:a", "256k", out.string()});
    return out;
  }
  // The time a player shows the first bright frame at, and the time the beep starts at: both on
  // the file's one timeline (FFmpeg reads each stream from the file's start, edit lists applied).
  std::optional<double> flash_time(const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-nostats", "-i", p.string(), "-map", "0:v:0", "-vf",
                          "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    if (!r.ok()) return std::nullopt;
    std::istringstream in(r->out);
    std::optional<double> at;
    const std::regex pts("pts_time:([-0-9.e]+)"), luma("YAVG=([0-9.]+)");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, pts)) at = std::stod(m[1]);
      else if (std::regex_search(line, m, luma) && std::stod(m[1]) > 128) return at;
    }
    return std::nullopt;
  }
  std::optional<double> beep_time(const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-nostats", "-i", p.string(), "-map", "0:a:0", "-af",
                          "silencedetect=n=-30dB:d=0.02", "-f", "null", "-"});
    std::smatch m;
    static const std::regex end("silence_end: ([-0-9.e]+)");
    if (!r.ok() || !std::regex_search(r->err, m, end)) return std::nullopt;
    return std::stod(m[1]);
  }
  // The times of a file's video frames, from the file's start (as a cut's seek counts them).
  std::vector<double> frame_times(const fs::path& p) {
    auto start =
        run_process({"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", p.string()});
    auto r = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                          "csv=p=0", p.string()});
    std::vector<double> v;
    if (!start.ok() || !r.ok()) return v;
    const double origin = std::stod(start->out);
    std::istringstream in(r->out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line != "N/A") v.push_back(std::stod(line) - origin);
    return v;
  }
  std::string probe_entry(const fs::path& p, const std::string& entry) {
    auto r = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entry, "-of",
                          "default=nw=1:nk=1", p.string()});
    if (!r.ok()) return "";
    std::string v = r->out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  FieldCounts fields(const fs::path& p) {
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-nostats", "-i", p.string(), "-map", "0:v:0", "-vf", "idet",
                          "-f", "null", "-"});
    FieldCounts c;
    std::smatch m;
    static const std::regex counts("Multi frame detection: TFF: *([0-9]+) BFF: *([0-9]+) Progressive: *([0-9]+)");
    if (r.ok() && std::regex_search(r->err, m, counts)) {
      c.woven = std::stol(m[1]) + std::stol(m[2]);
      c.whole = std::stol(m[3]);
    }
    return c;
  }
  // The picture's size as a player shows it: turned by its display matrix.
  std::string shown_size(const fs::path& p) {
    const std::string w = probe_entry(p, "stream=width"), h = probe_entry(p, "stream=height");
    const std::string turn = probe_entry(p, "stream_side_data=rotation");
    const bool across = !turn.empty() && std::abs(std::stoi(turn)) % 180 == 90;
    return across ? h + "x" + w : w + "x" + h;
  }
  // Into a folder of its own for each call.
  VideoAnswer compress(const fs::path& in, const json& options) {
    VideoJobInput j;
    j.input_path = in.string();
    j.output_folder = (t / ("out-" + std::to_string(++jobs_))).string();
    j.options = read_compression_options(options);
    j.ffmpeg = [this]() -> Result<fs::path> { return program_.empty() ? ffmpeg : program_; };
    return flat(compress_video_file(j));
  }
  // Every FFmpeg the program starts writes its arguments into the returned log first (the
  // test's own measures run FFmpeg directly).
  fs::path log_ffmpeg_runs() {
    const fs::path log = t / "runs.log";
    const fs::path wrapper = t / "bin/ffmpeg";
    write(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + ffmpeg.string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    FfmpegEnv env;
    env.home = t.path();
    env.fixed = {wrapper};
    set_ffmpeg_env_override(env);
    program_ = wrapper;
    return log;
  }
  void TearDown() override { set_ffmpeg_env_override(std::nullopt); }

 private:
  int jobs_ = 0;
  fs::path program_;  // the FFmpeg jobs are given; empty: the machine's
};

// A flash and its beep within this of each other: a frame at 25 per second lasts 40 ms, and
// both streams keep their times to a millisecond.
constexpr double kInStep = 0.010;

}  // namespace

TEST_F(SeenVideo, ACutKeepsPictureAndSoundOnTheCutsTimeAndEndsWhereAsked) {
  // Frames missing from 1.0 to 3.0 s (as screen recordings have), a 4 fps clip and a 29.97 fps one,
  // each cut between two frames; the last runs past the file's end.
  const std::string gap = "not(between(t,1,3))";
  struct Case {
    const char* name;
    fs::path source;
    double start, end;
    double length;  // what the answer says the cut holds
  } cases[] = {
      {"gap mkv", flash_and_beep("gap.mkv", "25", 6, 88, 3.52, gap), 1.5, 4.5, 3.0},
      {"gap mp4", flash_and_beep("gap.mp4", "25", 6, 88, 3.52, gap), 1.5, 4.5, 3.0},
      {"4 fps mp4", flash_and_beep("four.mp4", "4", 5, 8, 2.0), 1.1, 3.1, 2.0},
      {"29.97 fps mkv", flash_and_beep("ntsc.mkv", "30000/1001", 4, 60, 2.002), 1.37, 3.37, 2.0},
      {"4 fps mkv past the end", flash_and_beep("four.mkv", "4", 5, 16, 4.0), 3.1, 9.0, 1.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = t / "cut" / ("cut-" + c.source.filename().string());
    fs::create_directories(out.parent_path());
    auto r = trim_video(
        {{"inputPath", c.source.string()}, {"startTime", c.start}, {"endTime", c.end}, {"outputPath", out.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["success"], true) << r->dump();
    EXPECT_NEAR((*r)["duration"].get<double>(), c.length, 0.05);
    const auto flash = flash_time(out), beep = beep_time(out);
    ASSERT_TRUE(flash && beep) << "flash and beep are both in the cut";
    EXPECT_NEAR(*flash - *beep, 0.0, kInStep) << "flash at " << *flash << " s, beep at " << *beep << " s";
    // The picture holds the frames of the stretch, no more: none runs on past the cut's end.
    std::size_t stretch = 0;
    for (double at : frame_times(c.source))
      if (at >= c.start - 1e-3 && at < c.end - 1e-3) ++stretch;
    EXPECT_NEAR(static_cast<double>(frame_times(out).size()), static_cast<double>(stretch), 1.0);
  }
}

TEST_F(SeenVideo, AnMkvSourceKeepsItsPictureWithItsSound) {
  // FFmpeg's MKV has the picture start a little after the sound (the sound encoder's lead-in).
  const fs::path src = flash_and_beep("flash.mkv", "25", 4, 50, 2.0);
  for (const char* format : {"mkv", "mp4"}) {
    SCOPED_TRACE(format);
    auto r = compress(src, {{"videoFormat", format}});
    ASSERT_TRUE(r.success) << r.error.text;
    ASSERT_FALSE(r.skipped);
    const auto flash = flash_time(r.compressed_file_path), beep = beep_time(r.compressed_file_path);
    ASSERT_TRUE(flash && beep);
    EXPECT_NEAR(*flash - *beep, 0.0, kInStep) << "flash at " << *flash << " s, beep at " << *beep << " s";
    EXPECT_EQ(frame_times(r.compressed_file_path).size(), frame_times(src).size());
  }
}

TEST_F(SeenVideo, AnInterlacedSourceComesOutAsWholePicturesAndAProgressiveOneAsItWas) {
  // 25 interlaced frames a second, top field first, woven from 50 moving pictures a second: an
  // MPEG-2 whose probe names its field order, and an MPEG-4 AVI whose probe names none.
  const fs::path mpeg2 = t / "in/tv.mpg", avi = t / "in/tv.avi";
  const std::string moving = "testsrc2=size=352x288:rate=50:duration=2,tinterlace=interleave_top,setfield=tff";
  ff({"-f", "lavfi", "-i", moving, "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "mpeg2video", "-flags",
      "+ilme+ildct", "-top", "1", "-b:v", "3M", "-c:a", "mp2", mpeg2.string()});
  ff({"-f", "lavfi", "-i", moving, "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "mpeg4", "-flags", "+ilme+ildct",
      "-top", "1", "-q:v", "3", "-c:a", "mp3", avi.string()});
  const fs::path progressive = make_clip("in/plain.mp4", {"-c:v", "libx264"}, 1.0, "160x120");
  ASSERT_GT(fields(mpeg2).woven, 40) << "the source shows combs";
  const fs::path log = log_ffmpeg_runs();
  struct Case {
    const char* name;
    fs::path source;
    std::string format;  // compressed into; empty: cut into MP4
    bool looks = false;  // the job runs FFmpeg's field detector
  } cases[] = {
      {"MPEG-2 to MP4", mpeg2, "mp4"},
      {"MPEG-2 to MPG", mpeg2, "mpg"},
      {"MPEG-2 cut into MP4", mpeg2, ""},
      {"MPEG-4 AVI to MP4", avi, "mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::path out;
    if (c.format.empty()) {
      out = t / "cut/tv.mp4";
      fs::create_directories(out.parent_path());
      auto r = trim_video(
          {{"inputPath", c.source.string()}, {"startTime", 0.5}, {"endTime", 1.5}, {"outputPath", out.string()}});
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ((*r)["success"], true) << r->dump();
    } else {
      auto r = compress(c.source, {{"videoFormat", c.format}});
      ASSERT_TRUE(r.success) << r.error.text;
      ASSERT_FALSE(r.skipped);
      out = r.compressed_file_path;
    }
    const FieldCounts seen = fields(out);
    EXPECT_LE(seen.woven * 5, seen.woven + seen.whole) << seen.woven << " woven, " << seen.whole << " whole";
    EXPECT_EQ(probe_entry(out, "stream=field_order"), "progressive");
    EXPECT_EQ(read_file(log).value_or("").find("idet") != std::string::npos, c.looks);
  }
  // A source the probe says is progressive costs no look at its fields and is not filtered for them.
  fs::remove(log);
  auto plain = compress(progressive, {{"videoFormat", "mkv"}});
  ASSERT_TRUE(plain.success) << plain.error.text;
  const std::string runs = read_file(log).value_or("");
  EXPECT_EQ(runs.find("idet"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("bwdif"), std::string::npos) << runs;
}

TEST_F(SeenVideo, AResolutionClassBoundsThePictureAsShownWhicheverWayItLies) {
  struct Case {
    const char* name;
    std::string size;
    bool turned;  // a display matrix turns it a quarter
    const char* resolution;
    std::string shown;  // the output's size as a player shows it
  } cases[] = {
      {"landscape", "1920x1080", false, "720p", "1280x720"},
      {"turned by its display matrix", "1920x1080", true, "720p", "720x1280"},
      {"stored portrait", "1080x1920", false, "720p", "720x1280"},
      {"4:3 is bounded by its height", "720x540", false, "360p", "480x360"},
      {"wider than 16:9 is bounded by its width", "1280x540", false, "360p", "640x270"},
      {"within the box it stays", "320x180", false, "360p", "320x180"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = make_clip(std::string("in/") + (c.turned ? "flat-" : "") + c.size + ".mp4",
                             {"-c:v", "libx264", "-preset", "ultrafast"}, 0.3, c.size);
    if (c.turned) {
      const fs::path turned = t / ("in/" + c.size + "-turned.mp4");
      ff({"-i", src.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", turned.string()});
      src = turned;
      ASSERT_EQ(shown_size(src), "1080x1920");
    }
    auto r = compress(src, {{"videoResolution", c.resolution}, {"videoFormat", "mkv"}});
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(shown_size(r.compressed_file_path), c.shown);
  }
}

TEST(SeenVideoParts, TheFieldOrderComesFromTheFirstPictureOrTheFieldDetector) {
  struct Case {
    const char* name;
    const char* description;
    FieldOrder order;
  } cases[] = {
      {"MPEG-2 top first",
       "  Stream #0:0[0x1e0]: Video: mpeg2video (Main), yuv420p(tv, top first), 720x576 [SAR 16:15 DAR 4:3], 25 fps\n",
       FieldOrder::TopFirst},
      {"bottom first", "  Stream #0:0: Video: dvvideo, yuv420p(bottom first), 720x576, 25 fps\n",
       FieldOrder::BottomFirst},
      {"swapped: the frames say", "  Stream #0:0: Video: h264 (High), yuv420p(top coded first (swapped)), 1920x1080\n",
       FieldOrder::Interlaced},
      {"progressive", "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 64x64, 25 fps\n",
       FieldOrder::Progressive},
      {"with colour details", "  Stream #0:0: Video: vp9, yuv420p(tv, bt709, progressive), 64x64\n",
       FieldOrder::Progressive},
      {"none named", "  Stream #0:0: Video: mpeg4 (Simple Profile) (FMP4 / 0x34504D46), yuv420p, 352x288\n",
       FieldOrder::Unknown},
      {"a cover picture first does not count",
       "  Stream #0:0: Video: mjpeg, yuvj420p(pc, progressive), 32x32 (attached pic)\n"
       "  Stream #0:1: Video: mpeg2video, yuv420p(tv, top first), 720x576\n",
       FieldOrder::TopFirst},
      {"the second picture stream does not count",
       "  Stream #0:0: Video: h264, yuv420p(progressive), 64x64\n  Stream #0:1: Video: mpeg2video, yuv420p(top "
       "first)\n",
       FieldOrder::Progressive},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_video_metadata(c.description).field_order, c.order) << c.name;

  const std::string head =
      "[Parsed_idet_0 @ 0x55aa] Single frame detection: TFF: 1 BFF: 0 Progressive: 40 Undetermined: 7\n";
  struct Counts {
    const char* line;
    FieldOrder order;
  } counts[] = {
      {"Multi frame detection: TFF:    47 BFF:     0 Progressive:     1 Undetermined:     0", FieldOrder::TopFirst},
      {"Multi frame detection: TFF:     2 BFF:    40 Progressive:     3 Undetermined:     3", FieldOrder::BottomFirst},
      {"Multi frame detection: TFF:     5 BFF:     0 Progressive:    43 Undetermined:     0", FieldOrder::Progressive},
      {"Multi frame detection: TFF:     4 BFF:     0 Progressive:     0 Undetermined:    44", FieldOrder::Progressive},
      {"no counts at all", FieldOrder::Progressive},
  };
  for (const auto& c : counts)
    EXPECT_EQ(parse_idet_counts(head + "[Parsed_idet_0 @ 0x55aa] " + c.line + "\n"), c.order) << c.line;
}

TEST(SeenVideoParts, WovenFieldsAreMadeWholeBeforeAnyOtherFilterOneFrameForEach) {
  VideoEncodeSettings s;
  s.container = "mp4";
  s.encoder = "libx264";
  s.scale_filter = scale_filter_for("720p");
  auto filter_of = [](const std::vector<std::string>& a) {
    auto at = std::find(a.rbegin(), a.rend(), "-vf");  // the last one is what FFmpeg takes
    return at == a.rend() ? std::string() : *(at.base());
  };
  EXPECT_EQ(filter_of(build_transcode_arguments(s, "/i.mpg", "/o.mp4")), s.scale_filter) << "progressive: as it was";
  s.source_field_order = FieldOrder::Unknown;
  EXPECT_EQ(filter_of(build_transcode_arguments(s, "/i.mpg", "/o.mp4")), s.scale_filter) << "unknown: as it was";
  s.source_field_order = FieldOrder::TopFirst;
  EXPECT_EQ(filter_of(build_transcode_arguments(s, "/i.mpg", "/o.mp4")),
            "bwdif=mode=send_frame:parity=tff:deint=all," + s.scale_filter);
  s.source_hdr = true;  // H.264 maps it to standard range, after the fields are whole
  EXPECT_EQ(filter_of(build_transcode_arguments(s, "/i.mpg", "/o.mp4")),
            "bwdif=mode=send_frame:parity=tff:deint=all," + std::string(kHdrToSdrFilter) + "," + s.scale_filter);
  s.source_hdr = false;
  s.container = "gif";
  EXPECT_TRUE(
      filter_of(build_transcode_arguments(s, "/i.mpg", "/o.gif")).starts_with("bwdif=mode=send_frame:parity=tff"));
  EXPECT_EQ(trim_arguments(1, 2, "/i.mpg", "/o.mpg", "mpg", 1, {}, 0, false, FieldOrder::BottomFirst)[9],
            "bwdif=mode=send_frame:parity=bff:deint=all,scale=trunc(iw/2)*2:trunc(ih/2)*2");
  EXPECT_EQ(trim_arguments(1, 2, "/i.mkv", "/o.mkv", "mkv", 1, {}, 0, false, FieldOrder::Interlaced)[9],
            "bwdif=mode=send_frame:parity=auto:deint=all,scale=trunc(iw/2)*2:trunc(ih/2)*2");
  // A frame rate asked for counts frames at that rate; otherwise each keeps its own time.
  s.container = "mkv";
  const auto own = build_transcode_arguments(s, "/i.mkv", "/o.mkv");
  const auto times = frame_time_arguments("mkv");
  EXPECT_NE(std::search(own.begin(), own.end(), times.begin(), times.end()), own.end());
  s.frame_rate = "25";
  const auto counted = build_transcode_arguments(s, "/i.mkv", "/o.mkv");
  EXPECT_EQ(std::find(counted.begin(), counted.end(), "-enc_time_base:v"), counted.end());
  EXPECT_TRUE(frame_time_arguments("avi").empty());
}
