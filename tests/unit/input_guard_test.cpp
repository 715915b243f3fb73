// The readers an FFmpeg run may open its input with: what FFmpeg's text says it chose or
// refused, the options each run gets, and that every container the program writes is read
// back through an allowed reader named explicitly.
#include "engine/ffmpeg/input_guard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/containers.h"
#include "engine/video/probe.h"
#include "unit/support/real_ffmpeg.h"

using namespace qv;
using Args = std::vector<std::string>;

// String checks come first: FFmpeg's log text is parsed for a reader name, refusals are worded,
// and the options placed before an input are built from a kind and a reader. The fixture tests
// then run a real FFmpeg, first to compare the allowed lists with its own demuxer listing, then to
// write a short clip for each container, probe it and decode it. The probed reader name links the
// two halves: it goes into guarded_input, which names it with "-f" if it is allowed and otherwise
// falls back to a whitelist.
TEST(InputGuard, ReadersFfmpegOpenedOrRefused) {
  // The opened name is the first of the comma list after "Input #0", so "mov,mp4,m4a,3gp,3g2,mj2"
  // gives "mov", and a second input is ignored. The refused name comes from the bracket before
  // "Format not on whitelist"; without that bracket, or with a bracket before some other message,
  // it is empty. The first path holds ", from " itself, which must not upset the parse.
  struct Case {
    const char* text;
    const char* opened;
    const char* refused;
  } cases[] = {
      {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/v/a, from b.mp4':\n  Duration: 00:00:02.00\n", "mov", ""},
      {"[mov @ 0x1] note\r\nInput #0, matroska,webm, from 'x.mkv':\r\n", "matroska", ""},
      {"Input #0, mpegts, from 'x.ts':\nInput #1, ogg, from 'y.ogg':\n", "mpegts", ""},
      {"  Input #0, hls, from 'x':\n", "", ""},  // not at a line's start
      {"[hls @ 0x55e0ca47c940] Format not on whitelist 'mov,matroska'\nholiday.mp4: Invalid argument\n", "", "hls"},
      {"something\n[concat @ 0x1] Format not on whitelist 'png_pipe'\r\n", "", "concat"},
      {"Format not on whitelist 'mov'\n", "", ""},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55ad] moov atom not found\nx.heic: Invalid data found\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(opened_reader(c.text), c.opened);
    EXPECT_EQ(refused_reader(c.text), c.refused);
  }
}

TEST(InputGuard, ReasonsNameWhatTheFileIs) {
  // Several readers share one wording, and one without its own is put in by name, as "srt" becomes
  // "it is a srt file". The kind changes only "a video" to "an image".
  struct Case {
    InputKind kind;
    const char* reader;
    const char* text;
  } cases[] = {
      {InputKind::Video, "hls", "The file is not a video this program reads (it is a playlist)."},
      {InputKind::Video, "dash", "The file is not a video this program reads (it is a playlist)."},
      {InputKind::Video, "concat", "The file is not a video this program reads (it is a list of other files)."},
      {InputKind::Video, "sdp", "The file is not a video this program reads (it describes a network stream)."},
      {InputKind::Video, "srt", "The file is not a video this program reads (it is a srt file)."},
      {InputKind::Image, "hls", "The file is not an image this program reads (it is a playlist)."},
      {InputKind::Video, "image2", "The file is not a video this program reads (it is a picture)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(not_media_text(c.kind, c.reader), c.text);
    EXPECT_TRUE(says_not_media(c.text));
    // The sentence must still be recognised behind a prefix, so the match cannot be tied to the
    // start of the message.
    EXPECT_TRUE(says_not_media(std::string("HEIC decode error: ") + c.text));
  }
  // A video that cannot be read is a different failure from a file of another type, though the
  // wording is close.
  EXPECT_FALSE(says_not_media("The file is not a readable video"));
}

TEST(InputGuard, EachRunNamesTheProbedReaderOrHoldsFfmpegToTheAllowedOnes) {
  // The fallback when no reader can be named: FFmpeg still detects the format itself, but only
  // among the names in this comma list.
  const Args video_set = {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                          std::string(allowed_readers(InputKind::Video))};
  const Args image_set = {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                          std::string(allowed_readers(InputKind::Image))};
  struct Case {
    InputKind kind;
    const char* reader;
    Args options;
  } cases[] = {
      {InputKind::Video, "mov", {"-protocol_whitelist", "file,pipe", "-f", "mov"}},
      {InputKind::Video, "mpegts", {"-protocol_whitelist", "file,pipe", "-f", "mpegts"}},
      {InputKind::Video, "", video_set},
      {InputKind::Video, "hls", video_set},       // a reader that is not allowed is never named
      {InputKind::Video, "png_pipe", video_set},  // nor one of the other kind
      {InputKind::Video, "mov,mp4", video_set},   // one name only
      {InputKind::Image, "tiff_pipe", {"-protocol_whitelist", "file,pipe", "-f", "tiff_pipe"}},
      {InputKind::Image, "mov", {"-protocol_whitelist", "file,pipe", "-f", "mov"}},
      {InputKind::Image, "matroska", image_set},
      // The pattern reader is never named; the pipe reader reads the one file instead.
      {InputKind::Image, "image2", image_set},
      {InputKind::Image, "image2pipe", {"-protocol_whitelist", "file,pipe", "-f", "image2pipe"}},
      {InputKind::Video, "image2pipe", video_set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_EQ(input_reader_options(c.kind, c.reader), c.options);
    // FFmpeg applies input options to the next "-i", so the guard has to come ahead of it.
    Args with_input = c.options;
    with_input.insert(with_input.end(), {"-i", "/v/a.mp4"});
    EXPECT_EQ(guarded_input(c.kind, "/v/a.mp4", c.reader), with_input);
  }
  // Each list is passed as a single argument and split at commas, so an entry must be a bare name,
  // with no space, path or protocol in it.
  for (std::string_view listed : {allowed_readers(InputKind::Video), allowed_readers(InputKind::Image)})
    EXPECT_EQ(listed.find_first_of(" /:"), std::string_view::npos) << listed;
  EXPECT_FALSE(reader_allowed(InputKind::Video, "image2"));
  EXPECT_FALSE(reader_allowed(InputKind::Image, "image2"));
  // This is a substring search, so "image2pipe" must be absent from the list too. The table above
  // still expects it to be named for images, so input_reader_options has to accept it apart from
  // this list.
  EXPECT_EQ(allowed_readers(InputKind::Image).find("image2"), std::string_view::npos);
  // A picture FFmpeg gave the pattern reader is read again by the pipe reader; nothing else is.
  EXPECT_EQ(second_reader(InputKind::Image, "image2"), "image2pipe");
  // The pipe reader has no second reader of its own, so a retry ends after one step.
  for (const char* refused : {"hls", "concat", "image2pipe", ""})
    EXPECT_EQ(second_reader(InputKind::Image, refused), "");
  EXPECT_EQ(second_reader(InputKind::Video, "image2"), "");
  EXPECT_FALSE(reader_allowed(InputKind::Video, "concat"));

  // Put into a list built elsewhere: before the "-i" of that input only, options before it kept.
  Args built = {"-y", "-ss", "1.000", "-c:v", "libvpx-vp9", "-i", "/v/a.mp4", "-i", "/tmp/cues.srt", "/v/out.mp4"};
  guard_input_in(built, "/v/a.mp4", InputKind::Video, "matroska");
  EXPECT_EQ(built, (Args{"-y", "-ss", "1.000", "-c:v", "libvpx-vp9", "-protocol_whitelist", "file,pipe", "-f",
                         "matroska", "-i", "/v/a.mp4", "-i", "/tmp/cues.srt", "/v/out.mp4"}));
  // No input here has the guarded path, so the list must stay as it was; a reader meant for one
  // file must not be forced on another.
  Args other = {"-y", "-i", "/v/b.mp4", "/v/out.mp4"};
  guard_input_in(other, "/v/a.mp4", InputKind::Video, "mov");
  EXPECT_EQ(other, (Args{"-y", "-i", "/v/b.mp4", "/v/out.mp4"}));
}

namespace {

// The base supplies the FFmpeg path, and the unnamed namespace keeps this fixture's name from
// clashing with one in another test file.
class GuardWithFfmpeg : public qv::testing::RealFfmpegTest {};

}  // namespace

TEST_F(GuardWithFfmpeg, EveryAllowedReaderIsOneOfFfmpegsDemuxers) {
  auto listed = run_process({ffmpeg.string(), "-hide_banner", "-demuxers"});
  ASSERT_TRUE(listed.ok() && listed->success());
  for (InputKind kind : {InputKind::Video, InputKind::Image}) {
    std::string_view all = allowed_readers(kind);
    while (!all.empty()) {
      const std::string name(all.substr(0, all.find(',')));
      // Drops the name and its comma. The last name has no comma after it, so size + 1 would run
      // past the end, which is undefined for remove_prefix; min caps it. With "mov,matroska" the
      // steps remove 4 and then 8 characters, not 9.
      all.remove_prefix(std::min(all.size(), name.size() + 1));
      SCOPED_TRACE(name);
      EXPECT_TRUE(reader_allowed(kind, name));
      // " D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV": a name stands first or after a comma.
      const bool found = listed->out.find(" " + name + " ") != std::string::npos ||
                         listed->out.find(" " + name + ",") != std::string::npos ||
                         listed->out.find("," + name + " ") != std::string::npos ||
                         listed->out.find("," + name + ",") != std::string::npos;
      EXPECT_TRUE(found) << "no such demuxer";
    }
  }
}

TEST_F(GuardWithFfmpeg, EveryContainerWrittenIsProbedToAnAllowedReaderThatReadsItBack) {
  for (const ContainerEntry& c : container_table()) {
    const std::string ext(c.extension);
    SCOPED_TRACE(ext);
    const fs::path file = t / ("clip." + ext);
    Args argv = {ffmpeg.string(), "-v", "error", "-y"};
    // The lavfi inputs generate picture and tone, so no sample media is needed. An audio-only
    // container gets the tone alone.
    if (c.branch != ContainerBranch::AudioOnly)
      argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25"});
    // Standing after the last input, "-t" limits the output. Both generated sources are endless,
    // so without it the run would not finish.
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine", "-t", "0.5"});
    // The 3gp muxer defaults to AMR audio, which FFmpeg can encode only with an external library;
    // AAC is built in.
    if (ext == "3gp") argv.insert(argv.end(), {"-c:a", "aac"});
    // A format named before the output path replaces the muxer FFmpeg would pick from the
    // extension.
    if (ext == "mts") argv.insert(argv.end(), {"-f", "mpegts"});
    if (ext == "oga") argv.insert(argv.end(), {"-f", "ogg"});
    argv.push_back(file.string());
    auto made = run_process(argv);
    // When the run itself failed there is no process result to take stderr from, so the message
    // comes from the error instead.
    ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());

    auto m = probe_video(ffmpeg, file.string());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(reader_allowed(InputKind::Video, m->reader)) << m->reader;
    EXPECT_EQ(input_refusal(*m), std::nullopt);
    // A container that opens with no streams would leave the decode below nothing to prove.
    EXPECT_GT(m->video_streams + m->audio_streams, 0u);
    Args decode = {ffmpeg.string(), "-v", "error"};
    const Args in = guarded_input(InputKind::Video, file.string(), m->reader);
    // The first two entries are the protocol whitelist and its value, so the third shows which
    // form was chosen. "-format_whitelist" here would mean the probed name had not been accepted.
    EXPECT_EQ(in[2], "-f");
    decode.insert(decode.end(), in.begin(), in.end());
    // The null muxer makes FFmpeg decode the streams without writing a file.
    decode.insert(decode.end(), {"-f", "null", "-"});
    auto read = run_process(decode);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->success()) << read->err;
    // FFmpeg can exit with success after decode errors, so the exit code is not enough; at "-v
    // error" a good read prints nothing.
    EXPECT_EQ(read->err, "");
  }
}
