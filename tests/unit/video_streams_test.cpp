// What a video job keeps of its source and what its answer says about it, with Debian's FFmpeg
// and clips made from its test sources: a cut source, cover pictures, alpha, subtitles and
// fonts, refusals the probe decides, and the reason of a failed run.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>
#include <tuple>

#include "commands/video/compress_video.h"
#include "commands/video/thumbnail.h"
#include "commands/video/trim.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "engine/video/probe.h"
#include "engine/video/transcode.h"
#include "engine/video/video_job.h"
#include "mcp/tools.h"
#include "unit/support/files.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;

namespace {

// Fixture for the tests that run a real FFmpeg. Its base supplies the program (`ffmpeg`), the
// test's own folder (`t`) and `make_clip`. A test builds sources with `ff` or `make_clip`, sends
// them through `job` or calls the trim, thumbnail or tool functions directly, then reads the
// result back with `described` and `duration_of`. Checks therefore rest on what FFmpeg finds in
// the delivered file and not only on what the answer claims.
class VideoStreams : public RealFfmpegTest {
 protected:
  // FFmpeg run on its own with `args`; the test stops when it fails.
  void ff(std::vector<std::string> args) {
    // The output path has to be the last argument, because its folder is taken from there. FFmpeg
    // does not create folders itself, so a source under `in/` could not be written without this
    // step.
    fs::create_directories(fs::path(args.back()).parent_path());
    // The program and its general options go in front of the caller's arguments. `-y` lets an
    // existing file be overwritten without a question, and `-v error` leaves only real errors in
    // the text shown on failure.
    args.insert(args.begin(), {ffmpeg.string(), "-v", "error", "-y"});
    auto r = run_process(args);
    ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
  }
  // FFmpeg's description of a file.
  std::string described(const fs::path& p) {
    // With an input and no output FFmpeg prints the description on its error stream and then exits
    // with a failure. For that reason only the start of the process is checked here, not its exit
    // status; if it did not start, the description is empty.
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-i", p.string()});
    return r.ok() ? r->err : "";
  }
  // Counts the places where `what` begins in `text`. The search resumes one character after each
  // hit, so overlapping hits count too: "aa" is found twice in "aaa".
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Uses the same parser the probe tests below check with fixed text, so a duration here is the
  // one FFmpeg prints in its description, in seconds.
  double duration_of(const fs::path& p) { return parse_video_metadata(described(p)).duration; }
  // The job itself, counting FFmpeg's progress lines: none means no transcode ran.
  VideoAnswer job(const fs::path& in, const fs::path& out, const json& options, int* progress = nullptr) {
    // The job's input is filled directly, without the page or the tool server in between. In-place
    // calls pass an empty `out` and choose the mode through `options`.
    VideoJobInput j;
    j.input_path = in.string();
    j.output_folder = out.string();
    j.options = read_compression_options(options);
    j.ffmpeg = [this]() -> Result<fs::path> { return ffmpeg; };
    // The pointer is captured by value and may be null, in which case the lines go uncounted. The
    // caller's counter only has to live until this call returns, since the answer is built from
    // the finished job.
    j.on_progress = [progress](const std::string&, double) {
      if (progress) ++*progress;
    };
    return flat(compress_video_file(j));
  }
};

}  // namespace

TEST_F(VideoStreams, ACutSourceIsNeverReplacedAndItsAnswerSaysHowMuchWasRead) {
  // `+faststart` puts the MP4's index before the media data. The first half of the file therefore
  // still opens and still announces 4 seconds, while the data for the later part is gone. With the
  // index at the end, cutting the file would leave nothing that could be read.
  const fs::path whole =
      make_clip("whole.mp4", {"-c:v", "libx264", "-crf", "4", "-movflags", "+faststart"}, 4, "64x64");
  const std::string bytes = read_file(whole).value();
  // Half of the bytes is not exactly half of the time, so the checks further down accept a range
  // of seconds instead of 2.0.
  const std::string half = bytes.substr(0, bytes.size() / 2);
  write(t / "in/cut.mp4", half);
  write(t / "place/cut.mp4", half);

  // In place, also where the container changes and the source would be deleted after.
  for (const json& options :
       {json{{"outputMode", "inplace"}}, json{{"outputMode", "inplace"}, {"videoFormat", "mkv"}}}) {
    // Names the options in every failure message of this round, as both rounds run the same
    // checks.
    SCOPED_TRACE(options.dump());
    auto in_place = job(t / "place/cut.mp4", "", options);
    EXPECT_FALSE(in_place.success);
    EXPECT_EQ(in_place.error.text, kDamagedInPlaceText);
    EXPECT_EQ(read_file(t / "place/cut.mp4").value_or(""), half) << "the source stays byte for byte";
    // The folder must hold the source alone: neither a temporary file nor a finished `.mkv` may be
    // left beside it after the refusal.
    EXPECT_EQ(names_in(t / "place"), std::vector<std::string>{"cut.mp4"});
  }

  // Into a folder: what could be read is delivered, and the note says how much that is; the
  // same when the source is kept (a lossless encode is larger than it).
  for (const json& options : {json::object(), json{{"videoCrf", 0}}}) {
    SCOPED_TRACE(options.dump());
    // Both rounds write the same name, so the first round's output is cleared before the second
    // one starts.
    fs::remove_all(t / "out");
    auto r = job(t / "in/cut.mp4", t / "out", options);
    ASSERT_TRUE(r.success) << r.error.text;
    // Only the round with `videoCrf` 0 expects the source to be kept. The default options must
    // give a real output, because the clip was made at the very fine CRF 4.
    EXPECT_EQ(r.skipped, options.contains("videoCrf"));
    // The total of 4.0 seconds comes from the intact index, and the captured number is what could
    // really be decoded. The pair shows that the note does not simply repeat the announced length.
    const std::regex said(
        "The source is damaged \\(its data ends early\\): ([0-9.]+) of its 4\\.0 seconds could be read");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.note, m, said)) << r.note;
    const double read = std::stod(m[1]);
    EXPECT_GT(read, 1.0);
    EXPECT_LT(read, 3.5);
    // The length read back from the output must agree with the number in the note. A kept source
    // is left out, since its index would still announce 4 seconds.
    if (!r.skipped) { EXPECT_NEAR(duration_of(r.compressed_file_path), read, 0.35); }
  }
  // The tool server's answer says it too.
  auto tool =
      mcp::compress_media({{"filePath", (t / "in/cut.mp4").string()}, {"outputPath", (t / "out-tool").string()}});
  ASSERT_TRUE(tool.ok()) << tool.error();
  ASSERT_EQ((*tool)["success"], true) << tool->dump();
  // `value` with a default turns an absent note into an empty string, so the check fails with the
  // dumped answer instead of throwing.
  EXPECT_NE((*tool).value("note", "").find("The source is damaged (its data ends early): "), std::string::npos)
      << tool->dump();
  EXPECT_EQ(read_file(t / "in/cut.mp4").value_or(""), half);
}

TEST_F(VideoStreams, CoverPicturesFontsAndSubtitlesTheContainerHoldsAreKept) {
  // Nearly lossless, so every output is smaller and delivered rather than the source kept.
  const fs::path plain = make_clip("plain.mp4", {"-c:v", "libx264", "-crf", "4"}, 1, "64x64");
  // One red frame of 32 by 32 serves as the cover. Its size differs from the 64 by 64 video, so
  // the two pictures cannot be mistaken for each other when their pixels are compared.
  ff({"-f", "lavfi", "-i", "color=red:size=32x32", "-frames:v", "1", (t / "cover.png").string()});
  const fs::path covered = t / "in/covered.mp4";
  // Both inputs are copied, which makes the PNG the second video stream of the file. The
  // `attached_pic` disposition on `v:1` is what marks it as a cover and not as another video
  // track.
  ff({"-i", plain.string(), "-i", (t / "cover.png").string(), "-map", "0", "-map", "1", "-c", "copy",
      "-disposition:v:1", "attached_pic", covered.string()});
  write(t / "cues.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n");
  write(t / "font.ttf", "not really a font");
  const fs::path ass = t / "in/ass.mkv";
  // The later `-c:s ass` overrides `-c copy` for the subtitles only. Matroska needs a MIME type
  // for each attachment, so the font gets one by hand; its content is never parsed as a font by
  // this command.
  ff({"-i", plain.string(), "-i", (t / "cues.srt").string(), "-attach", (t / "font.ttf").string(), "-metadata:s:t",
      "mimetype=font/ttf", "-map", "0", "-map", "1", "-c", "copy", "-c:s", "ass", "-metadata:s:s:0", "language=fra",
      ass.string()});
  const fs::path mov_text = t / "in/text.mp4";
  // MP4 carries text subtitles as `mov_text`, so the cues are converted while picture and sound
  // are copied.
  ff({"-i", plain.string(), "-i", (t / "cues.srt").string(), "-map", "0", "-map", "1", "-c", "copy", "-c:s", "mov_text",
      "-metadata:s:s:0", "language=fra", mov_text.string()});

  // One source and the container it is written to. The note is compared whole, so an empty one
  // demands that nothing is reported as left out. Where a cover is expected, "(attached pic)" has
  // to be the first entry of `held`, because the loop looks at that entry to decide whether to
  // compare the pixels.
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
  // The cover's pixels, and the disposition of each stream as a reader tells it.
  auto cover_pixels = [&](const fs::path& p, const char* stream = "0:v:1") {
    // Decodes one frame of the chosen stream to raw RGB on the standard output. Comparing decoded
    // pixels, not file bytes, makes the check independent of how each container stores the
    // picture.
    auto r = run_process({ffmpeg.string(), "-v", "error", "-i", p.string(), "-map", stream, "-frames:v", "1", "-f",
                          "rawvideo", "-pix_fmt", "rgb24", "-"});
    return r.ok() && r->success() ? r->out : std::string();
  };
  // `ffprobe` is looked for beside the FFmpeg in use. The disposition check runs only where it
  // exists; the other cover checks need FFmpeg alone.
  const fs::path probe_program = ffmpeg.parent_path() / "ffprobe";
  auto attached = [&](const fs::path& p) {
    // Prints one line per stream with its type and the disposition flag, so a cover appears as
    // "video,1" and the ordinary picture as "video,0".
    auto r = run_process({probe_program.string(), "-v", "error", "-show_entries",
                          "stream=codec_type:stream_disposition=attached_pic", "-of", "csv=p=0", p.string()});
    return r.ok() && r->success() ? r->out : std::string();
  };
  const std::string cover = cover_pixels(covered);
  // 32 x 32 pixels of 3 bytes make 3072. The check also keeps later comparisons meaningful:
  // `cover_pixels` returns an empty string on failure, and two empty strings would be equal.
  ASSERT_EQ(cover.size(), 32u * 32u * 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " into " + c.format);
    // Each pair gets its own folder, for example `out-covered-mp4`, so the same source can be
    // written several times without the results meeting.
    const fs::path out = t / ("out-" + c.source.stem().string() + "-" + c.format);
    auto r = job(c.source, out, {{"videoFormat", c.format}});
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.note, c.note);
    const std::string d = described(r.compressed_file_path);
    for (const auto& h : c.held) EXPECT_NE(d.find(h), std::string::npos) << h << "\n" << d;
    EXPECT_NEAR(duration_of(r.compressed_file_path), 1.0, 0.2);
    if (c.held.size() > 0 && c.held[0] == "(attached pic)") {
      // In an M4A the moving picture is gone and the cover becomes the first video stream;
      // elsewhere it stays the second. Equal pixels show that the cover did not pass through a
      // lossy encode. Wrapping "m4a" in a string makes this a comparison of text, not of pointers.
      EXPECT_EQ(cover_pixels(r.compressed_file_path, c.format == std::string("m4a") ? "0:v:0" : "0:v:1"), cover)
          << "the very cover picture";
      if (fs::exists(probe_program)) {
        EXPECT_NE(attached(r.compressed_file_path).find("video,1"), std::string::npos)
            << attached(r.compressed_file_path);
      }
    }
  }
  // In place the source is replaced by a file that still has its cover.
  fs::create_directories(t / "place");
  // The job works on a copy, so `covered` keeps the original bytes that the result is compared
  // with below.
  fs::copy_file(covered, t / "place/covered.mp4");
  auto in_place = job(t / "place/covered.mp4", "", {{"outputMode", "inplace"}});
  ASSERT_TRUE(in_place.success) << in_place.error.text;
  // Without a real replacement the following checks would prove nothing, because a kept source
  // still has its cover.
  ASSERT_FALSE(in_place.skipped);
  EXPECT_EQ(in_place.note, "");
  EXPECT_NE(read_file(t / "place/covered.mp4").value_or(""), read_file(covered).value_or(""));
  EXPECT_EQ(cover_pixels(t / "place/covered.mp4"), cover);
  EXPECT_NE(described(t / "place/covered.mp4").find("(attached pic)"), std::string::npos);
  // Where a container cannot hold them, the note says what is dropped.
  auto flv = job(ass, t / "out-flv", {{"videoFormat", "flv"}});
  ASSERT_TRUE(flv.success) << flv.error.text;
  // Two things are lost here, and the note joins one sentence part for each with a semicolon, the
  // subtitles before the attachments.
  EXPECT_EQ(flv.note,
            "FLV cannot hold these subtitles: 1 subtitle stream is dropped; FLV cannot hold attached files: 1 "
            "attachment (a font) is dropped");
}

TEST_F(VideoStreams, ATrimKeepsAssWithItsStylesFontsAndEverySubtitleLanguage) {
  const fs::path plain = make_clip("plain.mkv", {"-c:v", "libx264"}, 5, "64x64");
  // The first cue starts before the cut, the second runs past its end and the third lies wholly
  // after it. "Hello, there" has a comma inside the text, the last field, which must not be taken
  // for a field separator. The `\pos` tag shows whether the styling inside a cue survives.
  write(t / "signs.ass",
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n"
        "Style: Sign,Test Font,28,&H0000FFFF,&H00FFFFFF,&H0,&H0,1,0,0,0,100,100,0,0,1,2,0,8,10,10,10,1\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:02.50,Sign,,0,0,0,,{\\pos(20,20)}Hello, there\n"
        "Dialogue: 0,0:00:03.00,0:00:04.00,Sign,,0,0,0,,Bye\n"
        "Dialogue: 0,0:00:04.20,0:00:04.80,Sign,,0,0,0,,Gone\n");
  // This cue lies wholly inside the cut. It gives the file a second subtitle stream in another
  // format and language.
  write(t / "cues.srt", "1\n00:00:01,500 --> 00:00:02,000\nHallo\n");
  const std::string font = "not really a font, but its bytes count";
  write(t / "font.ttf", font);
  const fs::path src = t / "in/signs.mkv";
  // The order of the maps numbers the subtitle streams: the script from input 1 becomes `s:0` and
  // the cues from input 2 become `s:1`. The language and title options below depend on that order.
  ff({"-i",
      plain.string(),
      "-i",
      (t / "signs.ass").string(),
      "-i",
      (t / "cues.srt").string(),
      "-attach",
      (t / "font.ttf").string(),
      "-metadata:s:t",
      "mimetype=font/ttf",
      "-map",
      "0",
      "-map",
      "1",
      "-map",
      "2",
      "-c",
      "copy",
      "-metadata:s:s:0",
      "language=fra",
      "-metadata:s:s:0",
      "title=Signs",
      "-metadata:s:s:1",
      "language=deu",
      src.string()});

  // The stretch lasts 2.5 seconds, from 1.0 to 3.5. The expected cue times below are the source's
  // times less 1.0, held within 0 and 2.5.
  auto r = trim_video({{"inputPath", src.string()}, {"startTime", 1.0}, {"endTime", 3.5}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ((*r)["success"], true) << r->dump();
  // Nothing is dropped: a note, if any, only says the cut came out larger than this tiny source.
  const std::string note = r->value("note", "");
  EXPECT_TRUE(note.empty() || note.starts_with("The trimmed copy is larger than its source")) << note;
  const fs::path out = (*r)["outputPath"].get<std::string>();
  const std::string d = described(out);
  EXPECT_NE(d.find("(fra): Subtitle: ass"), std::string::npos) << d;
  EXPECT_NE(d.find("Signs"), std::string::npos) << d;
  EXPECT_NE(d.find("(deu): Subtitle: subrip"), std::string::npos) << d;
  EXPECT_NE(d.find("Attachment:"), std::string::npos) << d;
  // The font as it was, and the script with its style and cues cut to the stretch.
  // FFmpeg ends with a failure here (no output named), having written the attachment.
  ASSERT_TRUE(run_process({ffmpeg.string(), "-v", "error", "-dump_attachment:t:0", (t / "font-out.ttf").string(), "-y",
                           "-i", out.string()})
                  .ok());
  EXPECT_EQ(read_file(t / "font-out.ttf").value_or(""), font);
  // Copies the first subtitle stream out as an ASS script, so what is examined is the text stored
  // in the output and not a conversion of it.
  auto ass = run_process(
      {ffmpeg.string(), "-v", "error", "-i", out.string(), "-map", "0:s:0", "-c:s", "copy", "-f", "ass", "-"});
  ASSERT_TRUE(ass.ok() && ass->success());
  const std::string script = ass->out;
  EXPECT_NE(script.find("Style: Sign,Test Font,28,"), std::string::npos) << script;
  // Each event's times and text; the whole file may start a frame late (the sound encoder's lead-in).
  std::vector<std::tuple<double, double, std::string>> events;
  // Matches only events of layer 0 in the style Sign with empty margins and effect, so an event
  // whose other fields were altered would not be counted. The text group runs to the end of the
  // line and so includes its commas.
  const std::regex event("Dialogue: 0,0:00:([0-9.]+),0:00:([0-9.]+),Sign,,0,0,0,,([^\r\n]*)");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), event); it != std::sregex_iterator(); ++it)
    events.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]);
  ASSERT_EQ(events.size(), 2u) << script;
  // The first event's start serves as the origin for the other times, which takes a shift common
  // to the whole file out of the comparison.
  const double lead = std::get<0>(events[0]);
  EXPECT_LT(lead, 0.05);
  EXPECT_EQ(std::get<2>(events[0]), "{\\pos(20,20)}Hello, there");
  // The first cue ran from 0 to 2.5 s and keeps 1.5 s after the cut at 1.0. The second ran from
  // 3.0 to 4.0 s: it now starts at 2.0 and is clipped at 2.5. ASS times have steps of 0.01 s,
  // hence the tolerance of 0.011.
  EXPECT_NEAR(std::get<1>(events[0]) - lead, 1.5, 0.011);
  EXPECT_NEAR(std::get<0>(events[1]) - lead, 2.0, 0.011);
  EXPECT_NEAR(std::get<1>(events[1]) - lead, 2.5, 0.011);
  EXPECT_EQ(std::get<2>(events[1]), "Bye");
  EXPECT_EQ(script.find("Gone"), std::string::npos) << script;
}

TEST_F(VideoStreams, Vp9AlphaIntoWebmKeepsItsAlphaPlaneAndAnOpaqueOutputIsNotTaggedSo) {
  const fs::path src = t / "in/alpha.webm";
  // The alpha value is four times the column, so it climbs from 0 at the left edge to 252 at the
  // right. A lost, constant or mirrored plane would differ clearly from this ramp.
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1,format=yuva420p,geq=lum='lum(X,Y)':a='X*4'", "-c:v",
      "libvpx-vp9", "-pix_fmt", "yuva420p", "-deadline", "realtime", src.string()});
  // The alpha plane of the first frame, as libvpx decodes it.
  auto alpha_plane = [&](const fs::path& p) {
    // The decoder is named before `-i` and so applies to the input. `alphaextract` turns the alpha
    // plane into a gray picture, of which one byte per pixel is returned; without an alpha plane
    // the run gives no usable picture.
    auto r = run_process({ffmpeg.string(), "-v", "error", "-c:v", "libvpx-vp9", "-i", p.string(), "-frames:v", "1",
                          "-vf", "alphaextract", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    return r.ok() && r->success() ? r->out : std::string();
  };
  const std::string before = alpha_plane(src);
  // One byte for each of the 64 x 64 pixels. An empty result would otherwise make the comparison
  // of sizes below pass for the wrong reason.
  ASSERT_EQ(before.size(), 64u * 64u);

  auto webm = job(src, t / "out-webm", json::object());
  ASSERT_TRUE(webm.success) << webm.error.text;
  const std::string after = alpha_plane(webm.compressed_file_path);
  ASSERT_EQ(after.size(), before.size()) << "the output has an alpha plane";
  double diff = 0;
  int clear = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // `char` may be signed, so a level of 200 could read as -56. Both bytes are made unsigned
    // before the subtraction, which then takes place in `int` and can go below zero.
    diff += std::abs(static_cast<unsigned char>(after[i]) - static_cast<unsigned char>(before[i]));
    if (static_cast<unsigned char>(after[i]) < 128) ++clear;
  }
  // The encode is lossy, so the planes need not be equal: an average difference below 6 of 255
  // levels is accepted.
  EXPECT_LT(diff / after.size(), 6.0);
  // Alpha is below 128 in columns 0 to 31, which makes 32 x 64 = 2048 pixels. The limit of 1280
  // leaves room for losses at the middle but rejects a plane that has turned opaque.
  EXPECT_GT(clear, 64 * 20) << "half the picture is see-through";

  // H.264 is written here without alpha, so a tag carried over from the source would announce a
  // plane that does not exist. The description is put in lower case first because the tag's
  // spelling can differ between containers.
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
  // The error is compared whole, including the format's name and the advice. The third case names
  // no format and still expects MP4, the one its in-place source has.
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
    // Only in-place cases carry `outputMode`, so that key also decides whether an output folder is
    // passed.
    const bool in_place = c.options.contains("outputMode");
    const std::string before = read_file(c.source).value();
    auto r = job(c.source, in_place ? fs::path() : t / "out", c.options, &progress);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text, c.error);
    // The counter rises with each progress line of a transcode, so zero separates a refusal made
    // beforehand from a run that started and then failed with a similar message.
    EXPECT_EQ(progress, 0) << "no transcode ran";
    EXPECT_EQ(read_file(c.source).value_or(""), before);
    // The folder may be absent or present, but not filled. The cases share it, so a file left by
    // any of them would fail the later ones too.
    EXPECT_FALSE(fs::exists(t / "out") && !fs::is_empty(t / "out"));
  }
  // The same file as sound is written.
  auto m4a = job(sound, t / "out-m4a", {{"videoFormat", "m4a"}});
  // Counterpart of the refusals: the same sound-only source must pass once the chosen format is
  // one for sound.
  ASSERT_TRUE(m4a.success) << m4a.error.text;
  EXPECT_NEAR(duration_of(m4a.compressed_file_path), 1.0, 0.1);
}

TEST_F(VideoStreams, ACutTheProbeShowsCannotBeMadeIsRefusedBeforeFfmpegEncodes) {
  const fs::path sound = t / "in/sound.mp4";
  ff({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", sound.string()});
  const fs::path silent = t / "in/silent.mp4";
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=1", "-c:v", "libx264", silent.string()});
  const fs::path brief = make_clip("in/brief.mp4", {"-c:v", "libx264"}, 0.5, "64x64");
  // Every FFmpeg the trim starts writes its arguments down first.
  const fs::path log = t / "runs.log";
  const fs::path wrapper = t / "bin/ffmpeg";
  // The script adds its arguments as one line to the log and then becomes the real FFmpeg through
  // `exec`. Output, exit status and signals therefore reach the caller as without the wrapper.
  write(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + ffmpeg.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // `trim_video` takes no program path, so the wrapper reaches it through the locator's override.
  FfmpegEnv env;
  env.home = t.path();
  env.fixed = {wrapper};
  set_ffmpeg_env_override(env);
  // The two brief cases cover a start past the clip's end, with an end time below and above the
  // start. In both the answer must complain about the start, measured against the clip's length.
  struct Case {
    fs::path source;
    double start, end;
    std::string output;  // empty: beside the source
    std::string error;   // its start when it ends with the clip's length
  } cases[] = {
      {sound, 0.0, 0.5, "", "The file holds sound only, no video: it cannot be cut into MP4"},
      {silent, 0.0, 0.5, (t / "in/silent.mp3").string(), "The file holds no sound: it cannot be cut into MP3"},
      {brief, 1.0, 0.0, "", "The cut starts at 1.000 s, at or past the end of the 0.5"},
      {brief, 0.6, 2.0, "", "The cut starts at 0.600 s, at or past the end of the 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " from " + std::to_string(c.start));
    // Each case must see only its own runs, so the log starts afresh. If no FFmpeg was started the
    // file stays absent and reads as empty.
    fs::remove(log);
    json options = {{"inputPath", c.source.string()}, {"startTime", c.start}, {"endTime", c.end}};
    if (!c.output.empty()) options["outputPath"] = c.output;
    auto r = trim_video(options);
    // A refused cut is still a successful call: the refusal is inside the answer, as `success`
    // false with an `error` text.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["success"], false) << r->dump();
    // Only the beginning is compared. The clip's real length can be slightly more than 0.5, as its
    // sound and picture end on whole frames, so the digits after "0.5" are left open.
    EXPECT_EQ((*r)["error"].get<std::string>().substr(0, c.error.size()), c.error) << r->dump();
    EXPECT_EQ(names_in(t / "in"), (std::vector<std::string>{"brief.mp4", "silent.mp4", "sound.mp4"}));
    const std::string runs = read_file(log).value_or("");
    // A probe may run, since the length and the streams have to be learned somehow. An encode of
    // the picture would show `-c:v` among its arguments.
    EXPECT_EQ(runs.find("-c:v"), std::string::npos) << "no encode ran:\n" << runs;
  }
  // Lifts the override, so that code run later in this process does not pick up a wrapper
  // belonging to this test.
  set_ffmpeg_env_override(std::nullopt);
}

TEST_F(VideoStreams, ATrimmedCopyLargerThanItsSourceIsDeliveredAndSaidSo) {
  // A source coarser than the cut's own quality, and one as fine as it.
  const fs::path coarse = make_clip("in/coarse.mp4", {"-c:v", "libx264", "-crf", "51", "-b:a", "32k"}, 6, "64x64");
  const fs::path fine = make_clip("in/fine.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "18"}, 6, "64x64");
  for (const fs::path& src : {coarse, fine}) {
    SCOPED_TRACE(src.filename().string());
    const auto source_size = fs::file_size(src);
    auto r = trim_video({{"inputPath", src.string()}, {"startTime", 1.0}, {"endTime", 3.5}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["success"], true) << r->dump();
    const fs::path out = (*r)["outputPath"].get<std::string>();
    EXPECT_EQ((*r)["outputSize"], fs::file_size(out));
    EXPECT_NEAR(duration_of(out), 2.5, 0.15) << "the cut is delivered, not its source";
    const bool larger = fs::file_size(out) > source_size;
    // Checks the test's own premise: if the coarse clip did not lead to a larger cut, or the fine
    // one did, the branch on the note below would not cover both cases.
    EXPECT_EQ(larger, src == coarse);
    if (larger) {
      ASSERT_TRUE(r->contains("note")) << r->dump();
      // The anchors demand that the size remark is the entire note, with nothing before or after
      // it.
      const std::regex said("^The trimmed copy is larger than its source \\(([0-9.]+) MB against ([0-9.]+) MB\\)$");
      std::smatch m;
      const std::string note = (*r)["note"];
      ASSERT_TRUE(std::regex_match(note, m, said)) << note;
      // Sizes are in units of 1024 x 1024 bytes. Rounding to two decimals can be off by 0.005, and
      // the limit of 0.006 allows just that.
      EXPECT_NEAR(std::stod(m[1]), fs::file_size(out) / 1048576.0, 0.006);
      EXPECT_NEAR(std::stod(m[2]), source_size / 1048576.0, 0.006);
    } else {
      EXPECT_FALSE(r->contains("note")) << r->dump();
    }
  }
}

TEST_F(VideoStreams, AFailedRunGivesFfmpegsLastErrorLineNotEveryFramesComplaint) {
  const fs::path whole = t / "whole.ts";
  // Ten frames a second for 2 seconds give 20 frames, far fewer than the keyframe distance of
  // 1000. MPEG-TS packets have 188 bytes, so removing 188 x 20 = 3760 bytes below keeps the rest
  // aligned to packets and recognisable as a transport stream.
  ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10:duration=2", "-c:v", "libx264", "-g", "1000", whole.string()});
  // The first packets, with the only keyframe and the picture parameters, cut away.
  write(t / "in/nokey.ts", read_file(whole).value().substr(188 * 20));
  auto r = job(t / "in/nokey.ts", t / "out", json::object());
  ASSERT_FALSE(r.success);
  SCOPED_TRACE(r.error.text);
  // One line break at most means two lines at most, however many frames the decoder complained
  // about.
  EXPECT_LE(count(r.error.text, "\n"), 1);
  // The missing parameter sets cause a complaint for frame after frame. Neither these, nor the
  // memory addresses in FFmpeg's prefixes, nor its closing general remark tell a user the cause.
  EXPECT_EQ(r.error.text.find("PPS"), std::string::npos);
  EXPECT_EQ(r.error.text.find(" @ 0x"), std::string::npos);
  EXPECT_EQ(r.error.text.find("Conversion failed!"), std::string::npos);
  EXPECT_NE(r.error.text.find("stream"), std::string::npos) << "FFmpeg's own cause";
  // A cut of it says why in the same way.
  auto cut = trim_video({{"inputPath", (t / "in/nokey.ts").string()}, {"startTime", 0.0}, {"endTime", 1.0}});
  // The trim reports the failed run inside its answer, so the call itself must succeed before the
  // error text can be read.
  ASSERT_TRUE(cut.ok()) << cut.error();
  ASSERT_EQ((*cut)["success"], false) << cut->dump();
  const std::string why = (*cut)["error"];
  SCOPED_TRACE(why);
  EXPECT_LE(count(why, "\n"), 1);
  EXPECT_EQ(why.find("PPS"), std::string::npos);
  EXPECT_EQ(why.find(" @ 0x"), std::string::npos);
  EXPECT_FALSE(why.empty());
}

// Feeds fixed error output to the function, so no FFmpeg is needed. For "a, b, a" the last two
// different lines are b and a: the repeated line keeps its last place, and the original order is
// retained. In the long case "Conversion failed!" does not take up one of the two places.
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
  // A picture of standard range made PQ for real, its white at the reference level of 203 cd/m2,
  // mastered for 1000 cd/m2.
  const std::string card = "testsrc2=size=128x128:rate=10:duration=1";
  const fs::path src = t / "in/hdr.mp4";
  // The `tin`, `min`, `pin` and `rin` values state what the test picture is, and the others what
  // it becomes. `npl=203` places its white at 203 cd/m2. The x265 string gives chromaticities in
  // steps of 0.00002 and luminance in steps of 0.0001, so 13250 means 0.265 and 10000000 means
  // 1000 cd/m2.
  ff({"-f", "lavfi", "-i", card, "-vf",
      "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=smpte2084:m=bt2020nc:p=bt2020:r=tv:npl=203,format=yuv420p10le",
      "-c:v", "libx265", "-crf", "8", "-x265-params",
      "log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll="
      "1000,400",
      "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", src.string()});
  // The first frame's colour tags and light-level side data, as FFmpeg hands them to a filter.
  auto frame_info = [&](const fs::path& p) {
    // `showinfo` writes to FFmpeg's log on the error stream, and the `null` output throws the
    // picture away. The quiet option is left out on purpose here, because it would suppress the
    // very lines wanted.
    auto r = run_process(
        {ffmpeg.string(), "-hide_banner", "-i", p.string(), "-frames:v", "1", "-vf", "showinfo", "-f", "null", "-"});
    return r.ok() ? r->err : std::string();
  };
  // This has to match FFmpeg's text to the letter, including the pair for blue, which is printed
  // without a comma. The values are the source's: G(13250,34500) in steps of 0.00002 becomes
  // g(0.2650,0.6900).
  const std::string mastering =
      "mastering display: has_primaries:1 has_luminance:1 r(0.6800,0.3200) g(0.2650,0.6900) b(0.1500 0.0600) "
      "wp(0.3127, 0.3290)";
  const std::string light = "MaxCLL=1000, MaxFALL=400";
  // Confirms that the source really carries the mastering data, since an output could not be
  // blamed for losing what was never there.
  ASSERT_NE(frame_info(src).find(mastering), std::string::npos) << frame_info(src);
  // The mean and spread of the first frame's luma.
  auto luma = [&](std::vector<std::string> in) {
    std::vector<std::string> a = {ffmpeg.string(), "-v", "error"};
    a.insert(a.end(), in.begin(), in.end());
    a.insert(a.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    auto r = run_process(a);
    const std::string y = r.ok() && r->success() ? r->out : std::string();
    double sum = 0, sq = 0;
    // Sums the values and their squares in one pass. The spread is the square root of the mean
    // square less the squared mean; the clamp to zero below stops a tiny negative rounding error
    // from giving an undefined root.
    for (unsigned char v : y) sum += v, sq += double(v) * v;
    // An empty picture divides by 1 instead of 0 and so yields zeros, which then fail the
    // comparisons normally.
    const double n = y.empty() ? 1 : double(y.size());
    return std::pair{sum / n, std::sqrt(std::max(sq / n - (sum / n) * (sum / n), 0.0))};
  };
  const auto reference = luma({"-f", "lavfi", "-i", card});

  // `held` and `not_held` are searched in the same text. Listing the other colour system under
  // `not_held` catches a file whose container and stream tags contradict each other, for example
  // PQ frames in a stream tagged BT.709.
  struct Case {
    const char* codec;
    const char* format;
    std::vector<std::string> held, not_held;
    std::string note;
  } cases[] = {
      {"h264",
       "mp4",
       {"yuv420p(tv, bt709", "color_trc:bt709"},
       {"smpte2084", "bt2020", "mastering display", "MaxCLL"},
       ""},
      {"h265",
       "mp4",
       {"yuv420p10le(tv, bt2020nc/bt2020/smpte2084", "color_trc:smpte2084", mastering, light},
       {"bt709"},
       ""},
      {"av1",
       "mkv",
       {"yuv420p10le(tv, bt2020nc/bt2020/smpte2084", "color_trc:smpte2084", mastering, light},
       {"bt709"},
       ""},
      {"vp9",
       "webm",
       {"yuv420p10le(tv, bt2020nc/bt2020/smpte2084", "color_trc:smpte2084"},
       {"bt709"},
       "VP9 keeps the HDR colours but not the mastering display and light levels; H.265 or AV1 keep them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    auto r = job(src, t / (std::string("out-") + c.codec), {{"videoCodec", c.codec}, {"videoFormat", c.format}});
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(r.note, c.note);
    // The description tells what the container and stream announce, the frame information what a
    // decoder hands on. Joined, a leftover tag in either place is found.
    const std::string info = described(r.compressed_file_path) + frame_info(r.compressed_file_path);
    for (const auto& h : c.held) EXPECT_NE(info.find(h), std::string::npos) << h << "\n" << info;
    for (const auto& h : c.not_held) EXPECT_EQ(info.find(h), std::string::npos) << h << "\n" << info;
    EXPECT_NEAR(duration_of(r.compressed_file_path), 1.0, 0.15);
    if (std::string(c.codec) == "h264") {
      // Mapped onto standard range, the picture looks like the one it was made from: neither
      // washed out (PQ codes shown as they are) nor darkened.
      const auto sdr = luma({"-i", r.compressed_file_path});
      // PQ codes shown without mapping would shift the mean and flatten the contrast. The mean may
      // move by 12 levels, and the spread must keep 85 percent: a reference spread of 60 would
      // require more than 51.
      EXPECT_NEAR(sdr.first, reference.first, 12.0);
      EXPECT_GT(sdr.second, 0.85 * reference.second);
    }
  }
  // A cut is written 8-bit too: mapped the same way.
  auto cut = trim_video({{"inputPath", src.string()}, {"startTime", 0.0}, {"endTime", 0.5}});
  ASSERT_TRUE(cut.ok()) << cut.error();
  ASSERT_EQ((*cut)["success"], true) << cut->dump();
  const fs::path cut_path = (*cut)["outputPath"].get<std::string>();
  const std::string info = described(cut_path) + frame_info(cut_path);
  EXPECT_NE(info.find("yuv420p(tv, bt709"), std::string::npos) << info;
  EXPECT_EQ(info.find("smpte2084"), std::string::npos) << info;
  const auto sdr = luma({"-i", cut_path.string()});
  EXPECT_NEAR(sdr.first, reference.first, 12.0);
  EXPECT_GT(sdr.second, 0.85 * reference.second);
}

TEST_F(VideoStreams, AClipUnderASecondHasTheThumbnailOfItsMiddle) {
  // At half a second, a thumbnail taken at a fixed time of one second would lie beyond the end of
  // the clip.
  const fs::path clip = make_clip("short.mp4", {"-c:v", "libx264"}, 0.5, "64x64");
  auto url = generate_thumbnail(clip.string());
  ASSERT_TRUE(url.has_value());
  const std::string prefix = "data:image/jpeg;base64,";
  // Stops the test if the prefix differs, because the next step cuts off exactly that many
  // characters and decodes the rest as Base64.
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
  // `-ss` before `-i` seeks in the input, so the first frame decoded for output is the one at 0.25
  // s, the middle of the 0.5 s clip.
  const std::string middle = gray({"-ss", "0.25", "-i", clip.string()});
  ASSERT_EQ(thumb.size(), 64u * 64u);
  ASSERT_EQ(middle.size(), thumb.size());
  double diff = 0;
  for (std::size_t i = 0; i < thumb.size(); ++i)
    diff += std::abs(static_cast<unsigned char>(thumb[i]) - static_cast<unsigned char>(middle[i]));
  // Averages the difference over the 4096 pixels. The thumbnail is a JPEG of an already lossy
  // frame, so up to 8 levels are tolerated; the moving test picture would differ at another time.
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
  // The codec and kind are joined to text such as "Audio: flac", as FFmpeg's description shows
  // them. Together with the extension check this demands that the format is kept and not replaced
  // by MP4.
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
    // The media type is "video" for pure sound files as well; it names the way a file is handled,
    // not its content.
    EXPECT_EQ((*info)["mediaType"], "video");
    EXPECT_NEAR((*info)["durationSeconds"].get<double>(), 1.0, 0.1);
    // `substr(1)` removes the dot of the extension, giving folders such as `out-flac`.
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
  // The request is built by hand in the shape the command reads: the two paths and an options
  // object, here empty.
  CommandRequest req;
  req.args = {{"inputPath", (t / "in/photo.png").string()},
              {"outputFolder", (t / "out-png").string()},
              {"options", json::object()}};
  auto page = cmd::compress_video(req);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), "\"photo.png\" is not a video or sound file");
  // The refusal must come before the output folder is created, so a rejected file leaves no trace.
  EXPECT_FALSE(fs::exists(t / "out-png"));
}

TEST_F(VideoStreams, SizeTargetsOfAThirdAreMetWithinFifteenPercentOrTheAnswerSaysTheFloorForbids) {
  // Sources rich enough that a third of them lies above the lowest video rate; the card moves,
  // so the encoder cannot fill a raised rate with nothing.
  auto card = [](const std::string& size, int rate, const std::string& seconds) {
    return "testsrc2=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + seconds;
  };
  const std::vector<std::string> rich = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "16"};
  // Builds the command in the order FFmpeg needs: inputs first, then the shared encoder settings,
  // then the clip's own options and last the output path. An option applies to the file that
  // follows it, so putting `rich` ahead of the inputs would change its meaning.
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
  // Naming the three maps keeps both sound tracks; by default FFmpeg would choose only one. Two
  // tracks of 160 kbit/s also take a noticeable part of the target away from the picture.
  const fs::path two = made("two.mkv",
                            {"-f", "lavfi", "-i", card("640x360", 25, "2"), "-f", "lavfi", "-i", "sine=duration=2",
                             "-f", "lavfi", "-i", "sine=frequency=880:duration=2"},
                            {"-map", "0", "-map", "1", "-map", "2", "-c:a", "aac", "-b:a", "160k", "-metadata:s:a:0",
                             "language=eng", "-metadata:s:a:1", "language=fra"});
  // Only five frames at 3840 x 2160, so the rate control has very little to learn from while each
  // frame is expensive.
  const fs::path big =
      made("big.mp4", {"-f", "lavfi", "-i", card("3840x2160", 5, "1"), "-f", "lavfi", "-i", "sine=duration=1"},
           {"-c:a", "aac", "-shortest"});
  // Ten frames in 0.4 seconds: fixed container costs weigh heavily here, and the rate must be
  // worked out from a duration below one second.
  const fs::path brief =
      made("brief.mp4", {"-f", "lavfi", "-i", card("640x360", 25, "0.4"), "-f", "lavfi", "-i", "sine=duration=0.4"},
           {"-c:a", "aac", "-shortest"});
  struct Case {
    fs::path source;
    std::size_t audio;  // sound tracks in the output
  } cases[] = {{ts, 1}, {two, 2}, {big, 1}, {brief, 1}};
  for (const auto& c : cases) {
    // The target is a third of the source in units of 1024 x 1024 bytes, the same unit used for
    // `share` below. A source of 3145728 bytes gives a target of 1.0.
    const double mb = static_cast<double>(fs::file_size(c.source)) / 3.0 / (1024 * 1024);
    SCOPED_TRACE(c.source.filename().string() + " at " + std::to_string(mb) + " MB");
    auto r = job(c.source, t / ("out-" + c.source.stem().string()), {{"targetSizeMode", true}, {"targetSizeMB", mb}});
    ASSERT_TRUE(r.success) << r.error.text;
    const double share = static_cast<double>(r.compressed_file_size) / (mb * 1024 * 1024);
    // The target is an upper limit, so the share may not pass 1.0, while 0.85 stops a result that
    // wastes the space allowed. The empty note shows that the job itself also regards the target
    // as met.
    EXPECT_GE(share, 0.85);
    EXPECT_LE(share, 1.0);
    EXPECT_EQ(r.note, "");
    const VideoMetadata out = parse_video_metadata(described(r.compressed_file_path));
    // The target must not be reached by dropping a sound track or, as the next check shows, by
    // shortening the clip.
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
  // The shell reads its own entry in `/proc`, splits each line at colons and blanks and logs the
  // value of `policy`. The policy is inherited by a child process and survives `exec`, so the
  // value seen by the shell is the one FFmpeg then runs under.
  write(t / "bin/ffmpeg", "#!/bin/sh\nwhile IFS=': ' read -r k v; do [ \"$k\" = policy ] && echo \"$v\" >> '" +
                              log.string() + "'; done < /proc/$$/sched\nexec '" + ffmpeg.string() + "' \"$@\"\n");
  fs::permissions(t / "bin/ffmpeg", fs::perms::owner_all);
  VideoAnswer r;
  bool batch_after = false;
  // A thread of its own plays the batch task, as on Linux the scheduling policy belongs to the
  // thread. The test's own thread stays as it was.
  std::thread task([&] {
    run_as_background_work();
    VideoJobInput j;
    j.input_path = clip.string();
    j.output_folder = (t / "out").string();
    j.ffmpeg = [this]() -> Result<fs::path> { return t / "bin/ffmpeg"; };
    r = flat(compress_video_file(j));
    // Has to be asked inside the task's thread, after the job and before the thread ends.
    batch_after = runs_as_background_work();
  });
  // The thread writes `r` and `batch_after` without a lock; joining it first is what makes reading
  // them here well defined.
  task.join();
  ASSERT_TRUE(r.success) << r.error.text;
  EXPECT_TRUE(batch_after) << "the task is batch work again once the job ends";
  const std::string seen = read_file(log).value_or("");
  EXPECT_GE(count(seen, "\n"), 3) << "the probe, the encode and the read-back: " << seen;
  // Every run logs one line, so the number of lines ending in 0 must equal the number of all
  // lines. A single run under the batch policy would add "3" and make the counts differ.
  EXPECT_EQ(count(seen, "0\n"), count(seen, "\n")) << seen;
}

TEST_F(VideoStreams, TheReadBackStartsWhileTheEncodeRunsAndEndsWithAJobThatKeepsNothing) {
  // FFmpeg in a wrapper: the read-back notes its pid as it starts; the encode, once its file is
  // written, waits a while at most for that note and says whether it came.
  const fs::path readback = t / "readback.pid", order = t / "order.txt";
  // The read-back is recognised by `framecrc` and tested first, as `case` takes the first match.
  // Its `exec` keeps the process number, so the noted `$$` is FFmpeg's own. The encode is not
  // started with `exec`, because the script must go on afterwards: it looks up to 100 times, 0.1 s
  // apart, so about 10 seconds, then passes on FFmpeg's exit status. The literal opens directly
  // with `#!`, which must be the file's first two bytes.
  std::string script = R"(#!/bin/sh
case " $* " in
  *" framecrc "*) echo $$ > 'PID'; exec 'FFMPEG' "$@";;
  *" -y "*) 'FFMPEG' "$@"; rc=$?; i=0
    while [ ! -s 'PID' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
    if [ -s 'PID' ]; then echo during; else echo after; fi >> 'ORDER'; exit $rc;;
esac
exec 'FFMPEG' "$@"
)";
  // Puts the real paths in place of the three words. After each replacement the search moves past
  // the inserted path, so a path that itself contains the word cannot be replaced again without
  // end.
  for (const auto& [from, to] :
       {std::pair{std::string("PID"), readback.string()}, {"FFMPEG", ffmpeg.string()}, {"ORDER", order.string()}})
    for (std::size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size())
      script.replace(at, from.size(), to);
  write(t / "bin/ffmpeg", script);
  fs::permissions(t / "bin/ffmpeg", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    bool kept;
  } cases[] = {
      {"lossless.mp4", {"-c:v", "libx264", "-crf", "0"}, true},  // the output is smaller: read back, delivered
      {"coarse.mp4",
       {"-c:v", "libx264", "-crf", "51"},
       false},  // larger: the source is kept, the waiting read-back ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both notes must be gone before the next job. An old process number would let the encode
    // report "during" at once, and old lines in the order file would spoil the exact comparison.
    fs::remove(readback);
    fs::remove(order);
    VideoJobInput j;
    j.input_path = make_clip(c.name, c.codec, 1, "64x64").string();
    j.output_folder = (t / "out").string();
    j.ffmpeg = [this]() -> Result<fs::path> { return t / "bin/ffmpeg"; };
    const auto r = flat(compress_video_file(j));
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(r.skipped, !c.kept);
    // The whole file is compared, so exactly one encode must have run and it must have found the
    // note.
    EXPECT_EQ(read_file(order).value_or(""), "during\n") << "the read-back's FFmpeg starts beside the encode";
    const auto pid = read_file(readback);
    ASSERT_TRUE(pid.has_value());
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that has
    // not been waited for still exists for this call, so the job must also have collected its
    // FFmpeg, in the delivered case as well as the abandoned one.
    EXPECT_NE(::kill(static_cast<pid_t>(std::stol(*pid)), 0), 0) << "no FFmpeg outlives its job";
  }
}

// Works on written-out descriptions, without FFmpeg. A cover is listed by its place among the
// video streams, which is 1 here although its stream number is 0:2, and it does not count as a
// video. This is the numbering that a selector such as `0:v:1` uses.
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
  // The alpha tag stands under the sound stream here, so it must not be credited to the picture
  // above it. The text also begins without an "Input" line, which the parser has to accept.
  const VideoMetadata plain = parse_video_metadata(
      "  Stream #0:0: Video: h264 (High), yuv420p(tv, bt709), 64x64\n"
      "  Stream #0:1: Audio: aac\n    Metadata:\n      alpha_mode      : 1\n");
  EXPECT_FALSE(plain.alpha) << "the tag of another stream";
  EXPECT_FALSE(plain.hdr);
  EXPECT_TRUE(plain.cover_pictures.empty());
}

// The three lists run in parallel, one entry per subtitle stream, with an empty string where
// nothing is known. Both "und" and an absent language become empty, and a title keeps everything
// after the first colon, so "Signs: all" stays whole.
TEST(VideoProbeStreams, SubtitleLanguagesTitlesAndHdrSideDataAreRead) {
  const VideoMetadata m = parse_video_metadata(
      "  Stream #0:0: Video: hevc (Main 10), yuv420p10le(tv, bt2020nc/bt2020/smpte2084), 64x64\n"
      "    Side data:\n"
      "      Mastering Display Metadata, has_primaries:1 has_luminance:1 r(0.6800,0.3200)\n"
      "  Stream #0:1(fra): Subtitle: ass (default)\n"
      "    Metadata:\n"
      "      title           : Signs: all\n"
      "  Stream #0:2[0x3](und): Subtitle: mov_text (tx3g / 0x67337874)\n"
      "  Stream #0:3: Subtitle: subrip\n");
  EXPECT_TRUE(m.hdr_in_container);
  EXPECT_EQ(m.subtitle_codecs, (std::vector<std::string>{"ass", "mov_text", "subrip"}));
  EXPECT_EQ(m.subtitle_languages, (std::vector<std::string>{"fra", "", ""}));
  EXPECT_EQ(m.subtitle_titles, (std::vector<std::string>{"Signs: all", "", ""}));

  const HdrSideData d = parse_hdr_side_data(
      "[Parsed_showinfo_0 @ 0x5] n:   0 pts:      0 checksum:1\n"
      "[Parsed_showinfo_0 @ 0x5]   side data - mastering display: has_primaries:1 has_luminance:1 r(0.6800,0.3200) "
      "g(0.2650,0.6900) b(0.1500 0.0600) wp(0.3127, 0.3290) min_luminance=0.000100, max_luminance=1000.000000\n"
      "[Parsed_showinfo_0 @ 0x5]   side data - Content Light Level information: MaxCLL=1000, MaxFALL=400\n");
  ASSERT_TRUE(d.primaries && d.luminance && d.light_level);
  // The order is red, green, blue and white point, each as x and y, as in FFmpeg's line. The
  // luminance pair is the minimum followed by the maximum.
  EXPECT_EQ(*d.primaries, (std::array<double, 8>{0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329}));
  EXPECT_EQ(*d.luminance, (std::pair{0.0001, 1000.0}));
  EXPECT_EQ(*d.light_level, (std::pair{1000u, 400u}));
  // A line whose two flags are 0 carries only filler numbers, so it must count as no side data at
  // all and not as primaries at zero.
  EXPECT_TRUE(parse_hdr_side_data("[Parsed_showinfo_0 @ 0x5]   side data - mastering display: has_primaries:0 "
                                  "has_luminance:0 r(0.0000,0.0000) g(0.0000,0.0000)\n")
                  .empty());

  // Each encoder's own way of writing them.
  VideoEncodeSettings s;
  s.source_hdr = true;
  s.container = "mkv";
  s.hdr_side_data = d;
  // x265 wants whole steps: red x is 0.68 / 0.00002 = 34000 and the maximum is 1000 / 0.0001 =
  // 10000000. SVT-AV1 takes the decimals themselves. Both put green first and the maximum
  // luminance before the minimum, unlike the parsed order. The other two encoders get an empty
  // string.
  struct Case {
    const char* encoder;
    std::string params;
  } cases[] = {
      {"libx265",
       "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"},
      {"libsvtav1",
       "mastering-display=G(0.26500,0.69000)B(0.15000,0.06000)R(0.68000,0.32000)WP(0.31270,0.32900)L(1000.0000,0."
       "000100):content-light=1000,400"},
      {"libvpx-vp9", ""},
      {"libx264", ""},
  };
  for (const auto& c : cases) {
    s.encoder = c.encoder;
    EXPECT_EQ(hdr_side_data_params(s), c.params) << c.encoder;
  }
}

TEST(VideoTrimCues, AssEventsAreCutToTheStretchAndTheScriptKept) {
  const std::string head =
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nStyle: Default,Arial,16\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  // Covers each position relative to a stretch from 2 s to 62 s: before it, across its start,
  // inside it, across its end, after it, and a start time that cannot be read.
  const std::string script = head +
                             "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,before\n"
                             "Dialogue: 1,0:00:01.50,0:00:03.25,Default,,0,0,0,,over, the start\n"
                             "Comment: 0,0:00:02.00,0:00:02.10,Default,,0,0,0,,a note\n"
                             "Dialogue: 0,0:00:04.00,0:01:05.00,Default,,0,0,0,,over the end\n"
                             "Dialogue: 0,0:01:05.00,0:01:06.00,Default,,0,0,0,,after\n"
                             "Dialogue: 0,broken,0:00:03.00,Default,,0,0,0,,no time\n";
  // The arguments are a start and a length. The event from 1.50 to 3.25 becomes 0.00 to 1.25; the
  // one from 4.00 to 65.00 would end at 63.00 and is clipped to 60.00. The unreadable event is
  // dropped along with those outside, while the comment is shifted like a dialogue line and the
  // header stays as it was.
  EXPECT_EQ(cut_ass(script, 2.0, 60.0), head +
                                            "Dialogue: 1,0:00:00.00,0:00:01.25,Default,,0,0,0,,over, the start\n"
                                            "Comment: 0,0:00:00.00,0:00:00.10,Default,,0,0,0,,a note\n"
                                            "Dialogue: 0,0:00:02.00,0:01:00.00,Default,,0,0,0,,over the end\n");
  // Another order of the fields (SSA's Marked first, End before Start) is followed by its Format line.
  const std::string ssa =
      "[Events]\nFormat: Marked, End, Start, Style, Text\nDialogue: Marked=0,0:00:05.00,0:00:01.00,Default,x\n";
  // The event runs from 1.00 to 5.00, with the end written first. Cut from 2.0 for 2.0 seconds it
  // becomes 0.00 to 2.00, still with the end in the second field. Reading the fields by fixed
  // position would swap the two times.
  EXPECT_EQ(cut_ass(ssa, 2.0, 2.0),
            "[Events]\nFormat: Marked, End, Start, Style, Text\n"
            "Dialogue: Marked=0,0:00:02.00,0:00:00.00,Default,x\n");
}
