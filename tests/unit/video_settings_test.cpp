// The decisions of a video job that touch nothing: option reading, the bit-rate
// arithmetic, the rate factor, the encoder and scale tables, the argument lists,
// progress, failure texts, the keep rule, the history batch and trimming's names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <utility>

#include "commands/video/compress_video.h"
#include "commands/video/trim.h"
#include "core/fs.h"
#include "core/saved_percent.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/runner.h"
#include "engine/video/encode_settings.h"
#include "engine/video/transcode.h"
#include "engine/video/video_job.h"

using namespace qv;

namespace {

// A probe that succeeded, with nothing known but the length and, if given, the bit rate. A nullopt
// rate and a rate of 0 are different inputs: nullopt lets the file size stand in for the rate,
// while 0 is taken as the measured value. A probe that failed altogether is an empty
// optional<VideoMetadata>, not a value from here.
VideoMetadata probed(double duration, std::optional<std::uint32_t> kbps) {
  VideoMetadata m;
  m.duration = duration;
  m.bitrate_kbps = kbps;
  return m;
}

// Takes page options through both steps a job uses, reading and deriving, so a case tests the pair
// together. With the defaults the source rate is the probe's 4000 kbit/s and the video rate comes
// to 2800; the size of 1,000,000 bytes counts only when the probe is replaced by one without a
// rate, or by a failed one.
VideoEncodeSettings settings(const json& options, const std::optional<VideoMetadata>& probe = probed(10, 4000),
                             std::uint64_t size = 1000000, const std::string& container = "mp4") {
  return derive_video_encode_settings(read_compression_options(options), container, probe, size);
}

using Args = std::vector<std::string>;

// The output path ends in .mp4 whatever container is passed, so differences between the lists come
// from the container in the settings and not from the file's name. The size is fixed at 1,000,000
// bytes, which has no effect as long as the probe carries a bit rate.
Args arguments(const json& options, const std::string& container, const std::optional<VideoMetadata>& probe) {
  return build_transcode_arguments(settings(options, probe, 1000000, container), "/in/clip.mov", "/out/.w.mp4");
}

}  // namespace

// Two ways to a video rate. Without a usable target it is 70 % of the source rate with a floor of
// 300: 4000 gives 2800, 300 would give 210 and becomes 300. With a target, the expected numbers
// are 94 % of the size spread over the duration, less the sound. 10 MB over 60 s is 83886 kbit /
// 60 = 1398, of which 94 % is 1314; taking off 128 for sound leaves 1186.
TEST(VideoSettings, BitRates) {
  // An empty optional stands for a probe that gave nothing. The rate is then the whole file over
  // one second: 10,000,000 bytes * 8 / 1000 = 80000 kbit/s. With no size either, the source counts
  // as 2500.
  const std::optional<VideoMetadata> failed;
  // Sound in target mode is a fifth of the budget, held between 32 and 128 kbit/s. 1 MB over 40 s
  // leaves 197 kbit/s, so sound gets 39 and video 157. Over 100 s the budget is 78: sound is
  // lifted from 15 to 32, and the 46 left for video is lifted to its floor of 50, so the two
  // floors together may go past the budget.
  struct Case {
    const char* name;
    json options;
    // Durations under one second divide by 1 in target mode: 8 MB over 0.04 s is 67108 kbit/s, of
    // which 94 % less 128 is 62954. The 4000 of the source does not cap that result.
    std::optional<VideoMetadata> probe;
    std::uint64_t size;
    std::uint32_t source, video, audio;
    // The texts handed to FFmpeg are the numbers with a k behind them, and the buffer is twice the
    // video rate: 1186 goes with 2372k.
    const char *video_rate, *buffer, *audio_rate;
  } cases[] = {
      {"failed probe: the size over one second", json::object(), failed, 10000000, 80000, 56000, 128, "56000k",
       "112000k", "128k"},
      {"failed probe, 1,000,000 bytes", json::object(), failed, 1000000, 8000, 5600, 128, "5600k", "11200k", "128k"},
      {"failed probe, no size", json::object(), failed, 0, 2500, 1750, 128, "1750k", "3500k", "128k"},
      {"no bit rate, no duration", json::object(), probed(0, std::nullopt), 5000, 2500, 1750, 128, "1750k", "3500k",
       "128k"},
      {"no bit rate: size over duration", json::object(), probed(100, std::nullopt), 50000000, 4000, 2800, 128, "2800k",
       "5600k", "128k"},
      {"the floor of 300", json::object(), probed(10, 300), 1, 300, 300, 128, "300k", "600k", "128k"},
      {"a bit rate of 200", json::object(), probed(10, 200), 1, 200, 300, 128, "300k", "600k", "128k"},
      {"bit rate 0 is a bit rate", json::object(), probed(10, 0), 99999999, 0, 300, 128, "300k", "600k", "128k"},
      {"10 MB over 60 s",
       {{"targetSizeMode", true}, {"targetSizeMB", 10}},
       probed(60, 4000),
       1,
       4000,
       1186,
       128,
       "1186k",
       "2372k",
       "128k"},
      {"1 MB over 100 s",
       {{"targetSizeMode", true}, {"targetSizeMB", 1}},
       probed(100, 4000),
       1,
       4000,
       50,
       32,
       "50k",
       "100k",
       "32k"},
      {"0.01 MB over 60 s",
       {{"targetSizeMode", true}, {"targetSizeMB", 0.01}},
       probed(60, 4000),
       1,
       4000,
       50,
       32,
       "50k",
       "100k",
       "32k"},
      {"1 MB over 40 s",
       {{"targetSizeMode", true}, {"targetSizeMB", 1}},
       probed(40, 4000),
       1,
       4000,
       157,
       39,
       "157k",
       "314k",
       "39k"},
      {"2 MB over 30 s without sound",
       {{"targetSizeMode", true}, {"targetSizeMB", 2}, {"removeAudio", true}},
       probed(30, 4000),
       1,
       4000,
       525,
       0,
       "525k",
       "1050k",
       "0k"},
      {"8 MB over 0.04 s divides by 1",
       {{"targetSizeMode", true}, {"targetSizeMB", 8}},
       probed(0.04, 4000),
       1,
       4000,
       62954,
       128,
       "62954k",
       "125908k",
       "128k"},
      {"target mode without a size",
       {{"targetSizeMode", true}},
       probed(10, 4000),
       1,
       4000,
       2800,
       128,
       "2800k",
       "5600k",
       "128k"},
      {"a size without target mode",
       {{"targetSizeMB", 10}},
       probed(60, 4000),
       1,
       4000,
       2800,
       128,
       "2800k",
       "5600k",
       "128k"},
      {"target mode as the text true",
       {{"targetSizeMode", "true"}, {"targetSizeMB", 10}},
       probed(60, 4000),
       1,
       4000,
       1186,
       128,
       "1186k",
       "2372k",
       "128k"},
      {"target size as text",
       {{"targetSizeMode", true}, {"targetSizeMB", "10"}},
       probed(60, 4000),
       1,
       4000,
       1186,
       128,
       "1186k",
       "2372k",
       "128k"},
      {"target size text with a blank",
       {{"targetSizeMode", true}, {"targetSizeMB", " 10"}},
       probed(60, 4000),
       1,
       4000,
       2800,
       128,
       "2800k",
       "5600k",
       "128k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The container stays at the helper's mp4 here; the table varies options, probe and size.
    auto s = settings(c.options, c.probe, c.size);
    EXPECT_EQ(s.source_kbps, c.source);
    EXPECT_EQ(s.video_kbps, c.video);
    EXPECT_EQ(s.audio_kbps, c.audio);
    EXPECT_EQ(s.video_rate, c.video_rate);
    EXPECT_EQ(s.buffer_size, c.buffer);
    // With the sound removed the rate is 0 and its text is left uncompared, since such a job
    // passes -an in place of a sound bit rate.
    if (c.audio) { EXPECT_EQ(s.audio_rate, c.audio_rate); }
  }
  // The two kinds of missing duration stay apart: no probe at all yields 1 second, while a probe
  // that reported 0 keeps its 0. Code that divides by the duration has to handle that 0 itself.
  EXPECT_DOUBLE_EQ(settings(json::object(), failed).duration, 1.0) << "a failed probe counts one second";
  EXPECT_DOUBLE_EQ(settings(json::object(), probed(0, std::nullopt)).duration, 0.0);
  // A size may come as text, but the text must be a number from its first character on. " 12.5"
  // reads as 0, which has the same effect as giving no size, as the case with \" 10\" above shows:
  // the job falls back to 70 % of the source rate.
  EXPECT_DOUBLE_EQ(settings({{"targetSizeMB", "12.5"}}).target_size_mb, 12.5);
  EXPECT_DOUBLE_EQ(settings({{"targetSizeMB", " 12.5"}}).target_size_mb, 0.0);
}

// Two rules run through these cases. A first key that is present settles the matter even when its
// value is null, so {"videoCodec": null, "codec": "vp9"} ends at libx264 and not at VP9. And a
// value of the wrong type gives the default, not an error. Removing sound is the exception to the
// first rule: a removeAudio that is no boolean hands the decision to videoAudio.
TEST(VideoSettings, OptionReadingWithFallbackKeys) {
  struct Case {
    const char* name;
    json options;
    // Target mode takes the boolean true or the exact text true; TRUE, yes and 1 leave it off.
    // Codec names on the other hand are read without regard to case, while the values of
    // videoAudio are not: mute removes the sound and Mute keeps it.
    bool target, removed;
    const char* encoder;
    // nullopt means the source's rate is left alone. It results from a missing key, an empty text,
    // the word original and a number: 30 is ignored where "24" is taken. The text goes through as
    // written, so 29.97 is not rounded by a conversion.
    std::optional<std::string> frame_rate;
    // A text is passed on unchecked, even an empty one; a value that is not text gives veryfast.
    const char* preset;
  } cases[] = {
      {"defaults", json::object(), false, false, "libx264", std::nullopt, "veryfast"},
      {"not an object", json("x"), false, false, "libx264", std::nullopt, "veryfast"},
      {"target mode in capitals", {{"targetSizeMode", "TRUE"}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"target mode yes", {{"targetSizeMode", "yes"}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"target mode 1", {{"targetSizeMode", 1}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"removeAudio decides alone",
       {{"removeAudio", false}, {"videoAudio", "mute"}},
       false,
       false,
       "libx264",
       std::nullopt,
       "veryfast"},
      {"removeAudio not a boolean",
       {{"removeAudio", "true"}, {"videoAudio", "none"}},
       false,
       true,
       "libx264",
       std::nullopt,
       "veryfast"},
      {"mute", {{"videoAudio", "mute"}}, false, true, "libx264", std::nullopt, "veryfast"},
      {"remove", {{"videoAudio", "remove"}}, false, true, "libx264", std::nullopt, "veryfast"},
      {"Mute in capitals keeps it", {{"videoAudio", "Mute"}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"HEVC in capitals", {{"videoCodec", "HEVC"}}, false, false, "libx265", std::nullopt, "veryfast"},
      {"h265", {{"videoCodec", "h265"}}, false, false, "libx265", std::nullopt, "veryfast"},
      {"x265 is no codec name", {{"videoCodec", "x265"}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"libx265 is no codec name", {{"videoCodec", "libx265"}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"AV1 in capitals", {{"videoCodec", "AV1"}}, false, false, "libsvtav1", std::nullopt, "veryfast"},
      {"prores", {{"videoCodec", "prores"}}, false, false, "prores_ks", std::nullopt, "veryfast"},
      {"codec as the fallback", {{"codec", "vp9"}}, false, false, "libvpx-vp9", std::nullopt, "veryfast"},
      {"a null first key ends the search",
       {{"videoCodec", nullptr}, {"codec", "vp9"}},
       false,
       false,
       "libx264",
       std::nullopt,
       "veryfast"},
      {"frame rate text", {{"videoFramerate", "29.97"}}, false, false, "libx264", "29.97", "veryfast"},
      {"frame rate fallback", {{"framerate", "24"}}, false, false, "libx264", "24", "veryfast"},
      {"frame rate number", {{"videoFramerate", 30}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"frame rate empty", {{"videoFramerate", ""}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"frame rate original", {{"videoFramerate", "original"}}, false, false, "libx264", std::nullopt, "veryfast"},
      {"preset", {{"preset", "slow"}}, false, false, "libx264", std::nullopt, "slow"},
      {"empty preset", {{"preset", ""}}, false, false, "libx264", std::nullopt, ""},
      {"preset not text", {{"preset", 3}}, false, false, "libx264", std::nullopt, "veryfast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Probe, size and container are the helper's defaults, so a difference between two cases can
    // come from the options alone.
    auto s = settings(c.options);
    EXPECT_EQ(s.target_size_mode, c.target);
    EXPECT_EQ(s.audio_removed, c.removed);
    EXPECT_EQ(s.encoder, c.encoder);
    EXPECT_EQ(s.frame_rate, c.frame_rate);
    EXPECT_EQ(s.preset, c.preset);
  }
}

// The tables are asked directly first, then through the option reader at the end, to show that
// derived settings use the same functions.
TEST(VideoSettings, EncoderAndScaleTables) {
  const std::pair<const char*, const char*> encoders[] = {
      {"vp9", "libvpx-vp9"}, {"av1", "libsvtav1"}, {"prores", "prores_ks"}, {"hevc", "libx265"},
      {"h265", "libx265"},   {"h264", "libx264"},  {"", "libx264"},         {"mpeg4", "libx264"},
  };
  // Names outside the table, the empty one included, end at libx264, so a codec from a newer page
  // still gives a job that runs.
  for (auto [codec, encoder] : encoders) EXPECT_EQ(video_encoder_for(codec), encoder) << codec;
  // The classes' boxes (what each makes of a picture, upright or turned, is measured on real
  // encodes); any other text only evens the size.
  const std::pair<const char*, const char*> classes[] = {
      {"4k", "3840,2160"}, {"1080p", "1920,1080"}, {"720p", "1280,720"}, {"480p", "854,480"}, {"360p", "640,360"}};
  // The part searched for is the width limit: the long side of the box when the picture is at
  // least as wide as high, else the short side. For 720p that is if(gte(iw,ih),1280,720), so an
  // upright picture is held to 720 wide and not 1280.
  for (auto [res, box] : classes) {
    const std::string filter = scale_filter_for(res);
    EXPECT_TRUE(filter.starts_with("scale=w='")) << res;
    EXPECT_NE(filter.find(std::string("if(gte(iw,ih),") + box + ")"), std::string::npos) << res << ": " << filter;
  }
  // Class names are matched exactly, so 1080P and 4K do not scale down. The result rounds both
  // sides down to even numbers, as yuv420p needs them: 853 wide becomes 852.
  for (const char* res : {"original", "", "1080P", "4K", "2k"})
    EXPECT_EQ(scale_filter_for(res), "scale=trunc(iw/2)*2:trunc(ih/2)*2") << res;
  EXPECT_EQ(settings({{"resolution", "480p"}}).scale_filter, scale_filter_for("480p"));
  // The number 720 under the first key is not a class name, and the 480p under the second key is
  // not looked at, because a key that is present ends the search.
  EXPECT_EQ(settings({{"videoResolution", 720}, {"resolution", "480p"}}).scale_filter,
            "scale=trunc(iw/2)*2:trunc(ih/2)*2");
}

// A usable rate factor wins; otherwise an integer quality is mapped to 35 - 17 * quality / 100
// with the fraction cut off, and with neither the answer is 23. Quality 80 gives 35 - 13.6 = 21.4,
// so 21; quality 50 gives 26.5, so 26. Quality 208 would come to -0.36 and is held at 0, as is
// 400.
TEST(VideoSettings, RateFactorFromCrfOrQuality) {
  struct Case {
    const char* name;
    // Text may have a leading plus but no sign below zero, no blank and no value past 64 bits;
    // what fails this falls on to quality. A JSON 28.0 is not an integer and falls on as well. An
    // integer beyond 32 bits keeps its low half: 4294967301 is 2^32 + 5 and gives 5. Changing the
    // integer type would alter that case.
    json options;
    std::uint32_t crf;
  } cases[] = {
      {"none", json::object(), 23},
      {"videoCrf number", {{"videoCrf", 28}}, 28},
      {"videoCrf text", {{"videoCrf", "28"}}, 28},
      {"videoCrf with a plus", {{"videoCrf", "+28"}}, 28},
      {"crf fallback", {{"crf", 30}}, 30},
      {"videoCrf 28.0 falls to quality", {{"videoCrf", 28.0}, {"quality", 50}}, 26},
      {"videoCrf -5 falls to quality", {{"videoCrf", "-5"}, {"quality", 100}}, 18},
      {"videoCrf with a blank", {{"videoCrf", "2 8"}}, 23},
      {"videoCrf empty", {{"videoCrf", ""}, {"quality", 0}}, 35},
      {"a lone plus", {{"videoCrf", "+"}}, 23},
      {"negative number", {{"videoCrf", -3}}, 23},
      {"a null first key ends the search", {{"videoCrf", nullptr}, {"crf", 30}}, 23},
      {"low 32 bits", {{"videoCrf", 4294967301ull}}, 5},
      {"overflowing text", {{"videoCrf", "18446744073709551616"}}, 23},
      {"quality 100", {{"quality", 100}}, 18},
      {"quality 80", {{"quality", 80}}, 21},
      {"quality 75", {{"quality", 75}}, 22},
      {"quality 50", {{"quality", 50}}, 26},
      {"quality 0", {{"quality", 0}}, 35},
      {"quality 75.5", {{"quality", 75.5}}, 23},
      {"quality as text", {{"quality", "80"}}, 23},
      {"quality 150", {{"quality", 150}}, 9},
      {"quality 208", {{"quality", 208}}, 0},
      {"quality far above the page's range stays at 0", {{"quality", 400}}, 0},
  };
  // The options are read first because crf_from_options takes the reader's result, not raw JSON;
  // key fallback and the wrong types are thereby part of what is tested.
  for (const auto& c : cases) EXPECT_EQ(crf_from_options(read_compression_options(c.options)), c.crf) << c.name;
}

// The source container is mov in these cases, so mov as the answer means the request was not used.
// That happens for empty text, Original, a number, a path, an unknown name and image formats,
// which share the outputFormat key. A name that is taken comes back in lower case: WebM becomes
// webm. The first key present decides, so a null videoFormat hides a usable format.
TEST(VideoSettings, OutputContainer) {
  struct Case {
    const char* name;
    json options;
    const char* container;
  } cases[] = {
      {"no keys", json::object(), "mov"},
      {"WebM", {{"videoFormat", "WebM"}}, "webm"},
      {"empty keeps the source's", {{"videoFormat", ""}}, "mov"},
      {"Original", {{"videoFormat", "Original"}}, "mov"},
      {"a null first key ends the search", {{"videoFormat", nullptr}, {"format", "webm"}}, "mov"},
      {"format", {{"format", "mkv"}}, "mkv"},
      {"outputFormat", {{"outputFormat", "mp4"}}, "mp4"},
      {"videoFormat first", {{"videoFormat", "avi"}, {"outputFormat", "mp4"}}, "avi"},
      {"an image format", {{"outputFormat", "jpeg"}}, "mov"},
      {"webp", {{"outputFormat", "webp"}}, "mov"},
      {"gif", {{"videoFormat", "gif"}}, "gif"},
      {"mp3", {{"videoFormat", "MP3"}}, "mp3"},
      {"m4a", {{"videoFormat", "m4a"}}, "m4a"},
      {"wav", {{"videoFormat", "wav"}}, "wav"},
      {"a path", {{"videoFormat", "../x"}}, "mov"},
      {"unknown", {{"videoFormat", "xyz"}}, "mov"},
      {"a number", {{"videoFormat", 4}}, "mov"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_output_container(read_compression_options(c.options), "mov"), c.container) << c.name;
}

// What each output container gets, written out row by row: every row of the container table, and
// names it does not know, which go the generic video way and leave the rest to FFmpeg.
TEST(VideoSettings, WhatEachContainerGets) {
  using B = ContainerBranch;
  // Expected answers for two source subtitles, in the order they are asked for below: a text one
  // first, a picture one second. Matroska converts the text to srt and copies the picture; the MP4
  // family converts the text to mov_text and has no encoder for the picture.
  const Args kMkvSubs = {"srt", "copy"}, kMp4Subs = {"mov_text", ""}, kNoSubs = {"", ""};
  // The last rows, like xyz and the upper-case MP4, are not in the container table. They show that
  // lookup is by exact lower-case name and that an unknown container is treated as video with
  // several sound tracks but may not be asked for as an output.
  struct Case {
    std::string ext;
    B branch;
    bool output;        // may be asked for as an output
    bool several;       // holds more than one sound track
    Args subtitles;     // of a text and a picture subtitle
    std::string video;  // written when H.265 is asked
    bool faststart;
    bool shown_order;  // -bf 0 with H.264
  } cases[] = {
      {"mp4", B::Video, true, true, kMp4Subs, "libx265", true, false},
      {"mov", B::Video, true, true, kMp4Subs, "libx265", true, false},
      {"mkv", B::Video, true, true, kMkvSubs, "libx265", false, false},
      {"webm", B::Video, true, true, {"webvtt", ""}, "libvpx-vp9", false, false},
      {"avi", B::Video, true, true, kNoSubs, "libx265", false, false},
      {"wmv", B::Video, true, true, kNoSubs, "libx265", false, false},
      {"flv", B::Video, true, false, kNoSubs, "libx265", false, false},
      {"m4v", B::Video, true, true, kMp4Subs, "libx265", true, false},
      {"3gp", B::Video, true, true, kMp4Subs, "libx265", false, false},
      {"mpeg", B::Video, true, true, kNoSubs, "libx265", false, true},
      {"mpg", B::Video, true, true, kNoSubs, "libx265", false, true},
      {"vob", B::Video, true, true, kNoSubs, "libx265", false, true},
      {"ts", B::Video, true, true, kNoSubs, "libx265", false, false},
      {"mts", B::Video, true, true, kNoSubs, "libx265", false, false},
      {"gif", B::Gif, true, false, kNoSubs, "", false, false},
      {"mp3", B::AudioOnly, true, false, kNoSubs, "", false, false},
      {"m4a", B::AudioOnly, true, true, kNoSubs, "", false, false},
      {"wav", B::AudioOnly, true, false, kNoSubs, "", false, false},
      {"xyz", B::Video, false, true, kNoSubs, "libx265", false, false},
      {"ogv", B::Video, true, true, kNoSubs, "libtheora", false, false},
      {"ogg", B::AudioOnly, true, true, kNoSubs, "", false, false},
      {"oga", B::AudioOnly, true, true, kNoSubs, "", false, false},
      {"opus", B::AudioOnly, true, true, kNoSubs, "", false, false},
      {"flac", B::AudioOnly, true, false, kNoSubs, "", false, false},
      {"MP4", B::Video, false, true, kNoSubs, "libx265", false, false},
      {"", B::Video, false, true, kNoSubs, "libx265", false, false},
  };
  // Looks for an option directly followed by its value, so a value that turns up elsewhere in the
  // list does not count. Writing i + 1 < size, not i < size - 1, keeps an empty list from wrapping
  // the unsigned size around.
  auto has = [](const Args& a, const std::string& option, const std::string& value) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == option && a[i + 1] == value) return true;
    return false;
  };
  // Ties the table in the code to the cases here: a new row in container_table() fails until it
  // has a case, so its branch, subtitles and flags must be decided on purpose.
  for (const auto& row : container_table())
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.ext == row.extension; }))
        << row.extension << " needs a case";
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.ext + "\"");
    EXPECT_EQ(container_branch(c.ext), c.branch);
    EXPECT_EQ(is_video_output_container(c.ext), c.output);
    EXPECT_EQ(holds_several_audio(c.ext), c.several);
    EXPECT_EQ(subtitle_encoders(c.ext, {"mov_text", "dvd_subtitle"}), c.subtitles);
    // H.265 is asked for first to learn which containers override the request: webm answers with
    // VP9 and ogv with Theora.
    VideoEncodeSettings s = settings({{"videoCodec", "hevc"}}, probed(10, 4000), 1000000, c.ext);
    EXPECT_EQ(written_video_encoder(s), c.video);
    // The same settings are then switched to H.264 after deriving, so that the argument list shows
    // the -bf 0 of the MPEG containers, which the table records for that encoder.
    s.encoder = "libx264";
    const Args a = build_transcode_arguments(s, "/in/clip.mov", "/out/.w.mp4");
    EXPECT_EQ(has(a, "-movflags", "+faststart"), c.faststart);
    EXPECT_EQ(has(a, "-bf", "0"), c.shown_order);
    // Counting, and not just finding, also catches a -vn written twice.
    EXPECT_EQ(std::count(a.begin(), a.end(), "-vn"), c.branch == B::AudioOnly ? 1 : 0);
    // Containers that wrote the requested H.265 are the ones expected to write the requested
    // H.264, so the video column serves for both. webm, ogv, gif and the sound-only ones must not
    // show libx264.
    EXPECT_EQ(has(a, "-c:v", "libx264"), c.video == "libx265");
    if (c.video == "libtheora") { EXPECT_TRUE(has(a, "-c:v", "libtheora")); }
  }
}

// Compares whole lists, order included, because FFmpeg applies options by position. At a rate
// factor, -crf sets the quality and -maxrate caps it at the video rate; in target mode -b:v takes
// the place of -crf. A change that moves an option without altering its effect fails here too and
// needs the list rewritten.
TEST(VideoSettings, GoldenArgumentLists) {
  const std::optional<VideoMetadata> p4000 = probed(10, 4000);
  // The part before the codec, the same for sound-only outputs, which carry the video filter as
  // well. The gif case adds a second -vf; FFmpeg uses the later one, which is why that text
  // repeats the scaling before its palette steps.
  const Args head = {"-hide_banner", "-y",     "-i", "/in/clip.mov", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                     "-pix_fmt",     "yuv420p"};
  const Args tail = {"-progress", "pipe:1", "/out/.w.mp4"};
  // Puts a case's own options between the fixed start and the fixed end; the output path has to
  // come last, after the options that apply to it.
  auto with = [&](Args middle) {
    Args a = head;
    a.insert(a.end(), middle.begin(), middle.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // Containers that keep each frame's time get the source's times and time base.
  auto timed = [&](Args middle) {
    // The timing options go in front of the codec, directly behind the pixel format. The wrapper
    // is used for mp4, mov, m4v, mkv and webm, while avi, mpg, gif and the sound-only cases go
    // without.
    middle.insert(middle.begin(), {"-fps_mode:v", "vfr", "-enc_time_base:v", "-1"});
    return with(middle);
  };
  // A target mode without a size still selects the -b:v form of the list, but with the ordinary
  // 2800k. Containers with their own rules ignore options: webm stays with VP9 when h264 is asked,
  // and mp3 keeps its sound although removeAudio is set.
  struct Case {
    const char* name;
    json options;
    std::string container;
    Args expected;
  } cases[] = {
      {"mp4 at a rate factor", json::object(), "mp4",
       timed({"-c:v", "libx264", "-crf", "23", "-preset", "veryfast", "-maxrate", "2800k", "-bufsize", "5600k", "-c:a",
              "aac", "-b:a", "128k", "-movflags", "+faststart"})},
      {"mkv: no faststart", json::object(), "mkv",
       timed({"-c:v", "libx264", "-crf", "23", "-preset", "veryfast", "-maxrate", "2800k", "-bufsize", "5600k", "-c:a",
              "aac", "-b:a", "128k"})},
      {"avi",
       {{"videoAudio", "mute"}},
       "avi",
       with({"-c:v", "libx264", "-crf", "23", "-preset", "veryfast", "-maxrate", "2800k", "-bufsize", "5600k", "-an"})},
      {"m4v has faststart",
       {{"removeAudio", true}},
       "m4v",
       timed({"-c:v", "libx264", "-crf", "23", "-preset", "veryfast", "-maxrate", "2800k", "-bufsize", "5600k", "-an",
              "-movflags", "+faststart"})},
      {"mov at a target size",
       {{"targetSizeMode", true}, {"targetSizeMB", 10}, {"preset", "slow"}},
       "mov",
       timed({"-c:v", "libx264", "-b:v", "50k", "-maxrate", "50k", "-bufsize", "100k", "-preset", "slow", "-c:a", "aac",
              "-b:a", "32k", "-movflags", "+faststart"})},
      {"libx265 in target mode",
       {{"targetSizeMode", true}, {"videoCodec", "hevc"}},
       "mkv",
       timed({"-c:v", "libx265", "-b:v", "2800k", "-maxrate", "2800k", "-bufsize", "5600k", "-preset", "veryfast",
              "-threads", "4", "-x265-params", "pools=4:frame-threads=2", "-c:a", "aac", "-b:a", "128k"})},
      {"libx265 at a rate factor",
       {{"codec", "h265"}, {"videoCrf", 30}},
       "mp4",
       timed({"-c:v",  "libx265",  "-crf",  "30",       "-preset",   "veryfast",     "-maxrate",
              "2800k", "-bufsize", "5600k", "-threads", "4",         "-x265-params", "pools=4:frame-threads=2",
              "-c:a",  "aac",      "-b:a",  "128k",     "-movflags", "+faststart"})},
      {"vp9 inside mp4: the bit rate beside its rate factor, as in webm",
       {{"codec", "vp9"}},
       "mp4",
       timed({"-c:v", "libvpx-vp9", "-crf", "23", "-b:v", "2800k", "-preset", "veryfast", "-maxrate", "2800k",
              "-bufsize", "5600k", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"})},
      {"av1: the named preset as SVT-AV1's number",
       {{"codec", "av1"}, {"preset", "medium"}},
       "mkv",
       timed({"-c:v", "libsvtav1", "-crf", "23", "-preset", "7", "-maxrate", "2800k", "-bufsize", "5600k", "-c:a",
              "aac", "-b:a", "128k"})},
      {"av1 at a target size: no maximum rate equal to the target, a constant rate that stays within it",
       {{"codec", "av1"}, {"targetSizeMode", true}},
       "mp4",
       timed({"-c:v", "libsvtav1", "-b:v", "2800k", "-preset", "10", "-svtav1-params", "rc=2", "-c:a", "aac", "-b:a",
              "128k", "-movflags", "+faststart"})},
      {"mpg takes mpeg audio and frames in the order they are shown", json::object(), "mpg",
       with({"-c:v", "libx264", "-crf", "23", "-preset", "veryfast", "-maxrate", "2800k", "-bufsize", "5600k", "-bf",
             "0", "-c:a", "mp2", "-b:a", "128k"})},
      {"webm ignores the codec",
       {{"videoCodec", "h264"}},
       "webm",
       timed({"-c:v", "libvpx-vp9", "-crf", "23", "-b:v", "2800k", "-c:a", "libopus", "-b:a", "128k"})},
      {"webm at a target size without sound",
       {{"targetSizeMode", true}, {"removeAudio", true}},
       "webm",
       timed({"-c:v", "libvpx-vp9", "-b:v", "2800k", "-maxrate", "2800k", "-bufsize", "5600k", "-an"})},
      {"mp3", {{"removeAudio", true}}, "mp3", with({"-vn", "-c:a", "libmp3lame", "-b:a", "192k"})},
      {"m4a", json::object(), "m4a", with({"-vn", "-c:a", "aac", "-b:a", "192k"})},
      {"wav: no bit rate", json::object(), "wav", with({"-vn", "-c:a", "pcm_s16le"})},
      {"gif: a second filter, no codec",
       {{"videoCodec", "hevc"}},
       "gif",
       with({"-vf",
             "scale=trunc(iw/2)*2:trunc(ih/2)*2,fps=15,split[s0][s1];[s0]palettegen=max_colors=128:stats_mode="
             "diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=3"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json opts = c.options;
    std::optional<VideoMetadata> probe = p4000;
    // This case needs a long video to reach both floors: 10 MB over 1000 s is 83 kbit/s, which
    // gives 50k for video and 32k for sound. At the usual 10 s the same size would give a video
    // rate of 7757k.
    if (std::string(c.name) == "mov at a target size") probe = probed(1000, 4000);
    EXPECT_EQ(arguments(opts, c.container, probe), c.expected);
  }
  // The frame rate and a scale limit stand in the head.
  Args a = arguments({{"videoFramerate", "29.97"}, {"videoResolution", "720p"}}, "mkv", p4000);
  // Guards the iterator arithmetic of the next check. Eight entries of the common start and the
  // two of -r make ten.
  ASSERT_GE(a.size(), 10u);
  EXPECT_EQ(Args(a.begin(), a.begin() + 10), (Args{"-hide_banner", "-y", "-i", "/in/clip.mov", "-vf",
                                                   scale_filter_for("720p"), "-pix_fmt", "yuv420p", "-r", "29.97"}));
  // Option values reach FFmpeg only as values of fixed options.
  Args hostile = arguments({{"preset", "-i"}, {"videoFramerate", "-f"}}, "mp4", p4000);
  // The preset's value is expected directly behind its option; the ASSERT stops the test before
  // end() could be dereferenced.
  auto at = std::find(hostile.begin(), hostile.end(), "-preset");
  ASSERT_NE(at, hostile.end());
  EXPECT_EQ(*(at + 1), "-i");
  // Had the value been taken apart or moved, the count or the neighbour would change. The list is
  // passed as separate arguments, so FFmpeg reads the entry after -preset as its value even when
  // it looks like an option.
  EXPECT_EQ(std::count(hostile.begin(), hostile.end(), "-i"), 2) << "the input's -i and the preset's value";
}

// The percentage is rounded to a whole number, halves up, and held between 0 and 99: 42.5 gives
// 43, 99.6 would give 100 and stays at 99. So 100 is left for the caller to report once the job
// has really ended.
TEST(VideoRun, ProgressPercent) {
  struct Case {
    // The key must open the line, and out_time_ms is a different key. Behind it blanks are
    // dropped, 5e5 is read as a number, and a repeated key is tolerated. N/A, nan, inf and an
    // empty value give no answer, so a display can keep its last figure.
    const char* line;
    // Length of the whole video in microseconds, the unit of out_time_us. 0 and negative lengths
    // give no answer, which avoids a division by zero for files whose duration is unknown.
    double total_us;
    std::optional<double> percent;
  } cases[] = {
      {"out_time_us=12345678", 30e6, 41.0},
      {"out_time_us=985000", 1e6, 99.0},
      {"out_time_us=425000", 1e6, 43.0},
      {"out_time_us=985000", 1e6, 99.0},
      {"out_time_us=996000", 1e6, 99.0},
      {"out_time_us=5000000", 1e6, 99.0},
      {"out_time_us=-5", 1e6, 0.0},
      {"out_time_us=0", 1e6, 0.0},
      {"out_time_us= 500000 ", 1e6, 50.0},
      {"out_time_us=5e5", 1e6, 50.0},
      {"out_time_us=out_time_us=500000", 1e6, 50.0},
      {"out_time_us=N/A", 1e6, std::nullopt},
      {"out_time_us=nan", 1e6, std::nullopt},
      {"out_time_us=inf", 1e6, std::nullopt},
      {"out_time_us=", 1e6, std::nullopt},
      {"out_time_ms=500000", 1e6, std::nullopt},
      {" out_time_us=500000", 1e6, std::nullopt},
      {"progress=end", 1e6, std::nullopt},
      {"out_time_us=500000", 0, std::nullopt},
      {"out_time_us=500000", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + std::to_string(c.total_us));
    auto p = progress_percent(c.line, c.total_us);
    EXPECT_EQ(p, c.percent);
    // Holds the rounding rule apart from the table, so a new case with a fractional expectation
    // fails.
    if (p) { EXPECT_EQ(*p, std::floor(*p)) << "a whole number"; }
  }
}

TEST(VideoRun, FirstLinesOfStderr) {
  std::string many;
  // Four times the fifty lines that are kept, so the cut is certain to be reached.
  for (int i = 1; i <= 200; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string kept = first_lines(many);
  // Fifty lines joined by breaks have 49 of them; a fiftieth would mean the break at the end was
  // kept.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 49);
  EXPECT_EQ(kept.substr(0, 7), "line 1\n");
  EXPECT_EQ(kept.substr(kept.size() - 7), "line 50") << "no line break after the last";
  // Windows line ends become plain ones, and the blank line in the middle survives, so it counts
  // as a line.
  EXPECT_EQ(first_lines("a\r\nb\r\n\nc"), "a\nb\n\nc");
  EXPECT_EQ(first_lines(""), "");
  // A byte that is not UTF-8 becomes U+FFFD. The text ends up in JSON, whose writer by default
  // throws on invalid UTF-8.
  EXPECT_EQ(first_lines("bad \xFF byte\n"), "bad \xEF\xBF\xBD byte");
}

// The cases fix an order of tests: cloud storage first, then memory, then the text itself, and the
// generic sentence when the text is blank. "Error opening input: malloc" matches the first two and
// must come out as the cloud message. Swapping the tests would tell that user to lower the
// resolution when the file simply is not on the disk.
TEST(VideoRun, ClassifyFailure) {
  const std::string cloud =
      "The video \"a.mp4\" is stored in the cloud (iCloud/OneDrive/Dropbox) and could not be accessed. Please make "
      "sure the file is downloaded to this device (right-click in File Explorer and choose \"Always keep on this "
      "device\") before compressing.";
  const std::string memory =
      "Insufficient system memory to complete video compression. Try switching video codec to H.264 or selecting "
      "720p/480p resolution.";
  const std::string generic = "Video compression failed or was cancelled";
  // "Invalid argument" alone is too common to blame on the cloud, so it counts only with a cloud
  // folder in the input path; under /v the same text is passed through. Matching is
  // case-sensitive, as the lower-case "error opening input" shows.
  struct Case {
    const char* name;
    // Filled in the order exit code, signal, stderr text. A crash is recognised without text,
    // either from the Windows access violation code 0xC0000005 or from the signal, here as exit
    // code 128 + SIGSEGV.
    FfmpegRunOutcome run;
    std::string input;
    std::string expected;
  } cases[] = {
      {"empty", {1, 0, ""}, "/v/a.mp4", generic},
      {"white space only", {1, 0, " \n\t \xC2\xA0\xE3\x80\x80"}, "/v/a.mp4", generic},
      {"the text itself, untrimmed", {1, 0, "  Conversion failed!\n"}, "/v/a.mp4", "  Conversion failed!\n"},
      {"access violation code", {0xC0000005u, 0, ""}, "/v/a.mp4", memory},
      {"a crash", {128 + SIGSEGV, SIGSEGV, ""}, "/v/a.mp4", memory},
      {"malloc", {1, 0, "x: malloc failed"}, "/v/a.mp4", memory},
      {"allocation failure", {1, 0, "memory allocation failure"}, "/v/a.mp4", memory},
      {"cloud before memory", {1, 0, "Error opening input: malloc"}, "/v/a.mp4", cloud},
      {"invalid argument in a cloud folder", {1, 0, "Invalid argument"}, "/home/u/OneDrive/a.mp4", cloud},
      {"invalid argument elsewhere", {1, 0, "Invalid argument"}, "/v/a.mp4", "Invalid argument"},
      {"invalid argument with malloc elsewhere", {1, 0, "Invalid argument malloc"}, "/v/a.mp4", memory},
      {"case counts", {1, 0, "error opening input"}, "/v/a.mp4", "error opening input"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ffmpeg_failure(c.run, c.input, "a.mp4"), c.expected) << c.name;
}

// An output that is not smaller is dropped only when nothing else was asked for. A new container
// or a target size makes the file itself the result, so it is kept at a saving of 0, and so is one
// whose source size is unknown, where there is nothing to compare.
TEST(VideoOutcome, KeepRuleAndSaving) {
  struct Case {
    const char* name;
    std::uint64_t original, compressed;
    const char *out, *in;
    bool target, keep;
    // Whole percent with halves rounded up: 3 to 2 is 33.3 and gives 33, 8 to 7 is 12.5 and gives
    // 13. Growth gives 0, not a negative number.
    double saved;  // when kept
  } cases[] = {
      {"smaller", 10000000, 4000000, "mp4", "mp4", false, true, 60.0},
      {"3 to 2", 3, 2, "mp4", "mp4", false, true, 33.0},
      {"8 to 7 rounds up", 8, 7, "mp4", "mp4", false, true, 13.0},
      {"equal", 500, 500, "mp4", "mp4", false, false, 0.0},
      {"larger", 500, 900, "mp4", "mp4", false, false, 0.0},
      {"larger in a new container", 500, 900, "webm", "mp4", false, true, 0.0},
      {"larger at a target size", 500, 900, "mp4", "mp4", true, true, 0.0},
      {"no source size", 0, 900, "mp4", "mp4", false, true, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_video_output(c.original, c.compressed, c.out, c.in, c.target), c.keep);
    // For a dropped output the saving has no meaning, so the 0.0 in those rows is not compared.
    if (c.keep) { EXPECT_EQ(saved_percent(c.original, c.compressed), c.saved); }
  }
}

TEST(VideoOutcome, AMissedSizeTargetIsAimedAtAgainFromWhatTheEncoderDelivered) {
  // One second of video into MP4; sizes in bytes as FFmpeg's statistics and the file give them.
  struct Case {
    const char* name;
    double target_mb;
    std::uint32_t kbps;
    std::uint64_t video, written;
    // nullopt means no second run is worth it: the file is within its target, or it is over but
    // already at the lowest rate of 50. A range is given in place of one number so the exact aim
    // may be tuned; where both ends are equal, a limit decides. Those limits are twice the last
    // rate and 100000.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> next;  // the range the next rate lies in
  } cases[] = {
      // Many frame threads on five frames: four fifths of the whole target's rate delivered.
      {"short even at the whole target's rate", 0.775, 6500, 664576, 682079, {{6501, 13000}}},
      {"short below it", 0.775, 5982, 633856, 650839, {{5983, 11964}}},
      {"over the target", 0.219, 655, 195584, 247032, {{50, 654}}},
      {"within the target", 1.0, 4000, 900000, 950000, std::nullopt},
      {"over it at the lowest rate", 0.005, 50, 30000, 37000, std::nullopt},
      {"an encoder that fills little is raised at most twice", 1.0, 1000, 10000, 11000, {{2000, 2000}}},
      {"never past what SVT-AV1 takes", 100.0, 90000, 5000000, 5100000, {{100000, 100000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoEncodeSettings s;
    s.target_size_mode = true;
    s.target_size_mb = c.target_mb;
    s.video_kbps = c.kbps;
    s.container = "mp4";
    // One second makes a rate and a byte count directly comparable: 1 kbit/s is 125 bytes.
    s.duration = 1.0;
    FfmpegRunOutcome run;
    run.video_bytes = c.video;
    const auto next = reaimed_video_kbps(s, run, c.written);
    // ASSERT leaves the whole test on a mismatch, so the dereferences below are reached only when
    // both sides have a value.
    ASSERT_EQ(next.has_value(), c.next.has_value()) << (next ? *next : 0);
    if (!next) continue;
    EXPECT_GE(*next, c.next->first);
    EXPECT_LE(*next, c.next->second);
    // When a limit decided the rate, the target is not expected to be filled. From 1000 to 2000
    // with an encoder that delivers 8 % of its rate gives 21,000 bytes of 1,048,576, about 2 %.
    if (c.next->first == c.next->second) continue;
    // Missing its rate as it did, the encoder then fills the target within the share the job aims for.
    const double miss = static_cast<double>(c.video) / (c.kbps * 125.0);
    // Predicts the second file: the new rate delivered with the same miss, plus the bytes that
    // were not video, taken as unchanged. In the first case those are 17503 of a target of 812646
    // bytes, so a new rate has to lie between about 6585 and 7777 to land in the 85 to 100 %
    // checked below.
    const double share =
        (*next * 125.0 * miss + static_cast<double>(c.written - c.video)) / (c.target_mb * 1024 * 1024);
    EXPECT_GE(share, 0.85);
    EXPECT_LE(share, 1.0);
  }
}

// Checks the record a finished job leaves in the history. The batch id is built from the time
// passed in, so equal times give equal ids; passing the time as an argument also keeps the test
// independent of the clock.
TEST(VideoOutcome, HistoryBatchOfOneFile) {
  VideoCompressionResult r;
  r.original_file_name = "clip.mov";
  r.compressed_file_path = "/out/clip.mov";
  r.original_file_size = 10000000;
  r.compressed_file_size = 4000000;
  r.saved_percentage = 60.0;
  r.duration_ms = 1234;
  r.actual_output_format = "mov";
  json b = video_history_batch(r, "anonymous", 1700000000123);
  EXPECT_EQ(b["batchId"], "batch-vid-1700000000123");
  EXPECT_EQ(b["fileCount"], 1);
  EXPECT_EQ(b["fileTypes"], json::array({"mov"}));
  EXPECT_EQ(b["totalSavedBytes"], 6000000);
  // Compared as written text because 60 and 60.0 are equal as JSON values; dump() shows that the
  // number stays a floating-point one.
  EXPECT_EQ(b["savingsPercentage"].dump(), "60.0");
  EXPECT_EQ(b["averageCompressionRatio"].dump(), "60.0");
  EXPECT_EQ(b["isWatchBatch"], false);
  EXPECT_EQ(b["userId"], "anonymous");
  EXPECT_TRUE(b["osInfo"].is_object());
  // The exact text also fixes what is absent: the duration set above is not part of a history
  // entry, although the result's own JSON form carries it.
  EXPECT_EQ(b["files"][0].dump(),
            R"({"actualOutputFormat":"mov","compressedFilePath":"/out/clip.mov","compressedFileSize":4000000,)"
            R"("originalFileName":"clip.mov","originalFileSize":10000000,"savedPercentage":60.0,"status":"success"})");
  // Reuses the record with the compressed size above the original. The difference would be
  // -2,000,000, or a huge number in unsigned arithmetic, and has to come out as 0.
  r.compressed_file_size = 12000000;
  EXPECT_EQ(video_history_batch(r, "u", 1)["totalSavedBytes"], 0) << "a larger output saves nothing";
  EXPECT_EQ(video_history_batch(r, "u", 1, true)["isWatchBatch"], true) << "a watched folder's video says so";
}

// Fixes the field names and number forms that readers of the answer depend on. Both forms carry
// success and originalFileName, so a reader can look at success first and then expect either sizes
// or an error text.
TEST(VideoResult, OneJsonFormForBothEndings) {
  VideoCompressionResult r;
  r.original_file_name = "a.mp4";
  r.compressed_file_path = "/o/a.mp4";
  r.original_file_size = 10;
  r.compressed_file_size = 4;
  r.saved_percentage = 60.0;
  r.duration_ms = 7;
  r.actual_output_format = "mp4";
  EXPECT_EQ(
      json(r).dump(),
      R"({"actualOutputFormat":"mp4","compressedFilePath":"/o/a.mp4","compressedFileSize":4,"durationMs":7,)"
      R"("originalFileName":"a.mp4","originalFileSize":10,"savedPercentage":60.0,"skipped":false,"success":true})");
  EXPECT_EQ(json(VideoFailureRecord{"a.mp4", make_error("Boom")}).dump(),
            R"({"error":"Boom","originalFileName":"a.mp4","success":false})");
  // A call answers the result, the failed file's record, or rejects the job that was not taken up.
  EXPECT_EQ(video_call_answer(VideoFileOutcome(r), "x").value(), json(r));
  // A file that failed is still an answered call: it has a value, and the value says success
  // false. The name comes from the second argument here, as the failure itself holds just the
  // error.
  EXPECT_EQ(video_call_answer(video_file_failed(make_error("Boom")), "a.mp4").value(),
            json(VideoFailureRecord{"a.mp4", make_error("Boom")}));
  // A job that was not taken up becomes an error of the call, with its kind kept, so a caller can
  // tell a missing engine from a video that could not be encoded.
  auto rejected = video_call_answer(video_job_rejected(make_error("no engine", ErrorKind::NoVideoEngine)), "a.mp4");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "no engine");
  EXPECT_EQ(rejected.error_kind(), ErrorKind::NoVideoEngine);
}

// Names are taken from the path's text, with no file on disk needed. A closing slash is dropped,
// and where no name is left, as in / or /v/.., the whole path is shown so that messages are not
// left without one.
TEST(VideoIntake, NamesOfTheJob) {
  const std::pair<const char*, const char*> names[] = {
      {"/v/Clip.MOV", "Clip.MOV"}, {"/v/dir/", "dir"}, {"clip.mp4", "clip.mp4"}, {"", ""}, {"/", "/"},
      {"/v/..", "/v/.."},
  };
  for (auto [path, name] : names) EXPECT_EQ(video_file_name(path), name) << path;
  // Lower-cased, from the last dot on. A path without an extension counts as mp4, and that
  // includes a name that is just a dot and text, like .mp4, and a name that ends in its dot.
  const std::pair<const char*, const char*> exts[] = {
      {"/v/Clip.MOV", "mov"}, {"/v/movie", "mp4"}, {"/v/.mp4", "mp4"}, {"/v/a.b.MKV", "mkv"}, {"/v/clip.", "mp4"},
  };
  for (auto [path, ext] : exts) EXPECT_EQ(video_source_extension(path), ext) << path;
  EXPECT_EQ(missing_video_message("/v/a.mp4", "a.mp4"),
            "Video file \"a.mp4\" was not found on disk. It may have been moved, renamed, or deleted.");
  // Cloud folders are recognised in the path without regard to case, and the message then advises
  // a download instead of supposing that the file was moved.
  EXPECT_EQ(missing_video_message("/home/u/ONEDRIVE/a.mp4", "a.mp4"),
            "The video \"a.mp4\" is stored in the cloud (iCloud/OneDrive/Dropbox) and hasn't been downloaded locally "
            "to this device. Please make sure the file is available offline before compressing.");
}

// The name shows whole seconds, halves rounded up, while the cut uses the exact times: 12.5 to 20
// is named 13s-20s and lasts 7.5. So two different cuts can suggest the same name.
TEST(VideoTrim, NamesTimesAndArguments) {
  struct Case {
    const char* input;
    // Name and duration treat odd times differently. A start of -3.7 is shown as 0s but still
    // counts in the duration, 2 + 3.7 = 5.7. An end before the start gives the least duration of
    // 0.1, with the name keeping both times. 1e30 is shown as the largest 64-bit number, since
    // converting it directly would be undefined in C++.
    double start, end;
    // A missing extension becomes mp4, and a missing name becomes video. A bare closing dot is
    // kept as it is, and .hidden is a name, not an extension.
    const char* output;
    double duration;
  } cases[] = {
      {"/v/clip.mov", 12.5, 20, "/v/clip_trimmed_13s-20s.mov", 7.5},
      {"/v/clip.mov", 10, 5, "/v/clip_trimmed_10s-5s.mov", 0.1},
      {"/v/clip.mp4", 0, 0, "/v/clip_trimmed_0s-0s.mp4", 0.1},
      {"/v/clip.mp4", -3.7, 2, "/v/clip_trimmed_0s-2s.mp4", 5.7},
      {"/v/clip.mp4", 0.5, 1.5, "/v/clip_trimmed_1s-2s.mp4", 1.0},
      {"/v/clip", 0, 5, "/v/clip_trimmed_0s-5s.mp4", 5.0},
      {"/v/clip.", 0, 5, "/v/clip_trimmed_0s-5s.", 5.0},
      {"/v/.hidden", 0, 5, "/v/.hidden_trimmed_0s-5s.mp4", 5.0},
      {"clip.mkv", 1, 2, "clip_trimmed_1s-2s.mkv", 1.0},
      {"/v/", 1, 2, "/v/video_trimmed_1s-2s.mp4", 1.0},
      {"/v/a.b.webm", 0, 1e30, "/v/a.b_trimmed_0s-18446744073709551615s.webm", 1e30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_default_output_path(c.input, c.start, c.end), c.output);
    EXPECT_DOUBLE_EQ(trim_duration(c.start, c.end), c.duration);
  }
  // A legal 255-byte name: the suggestion keeps within the name limit, cut at a character boundary.
  std::string accented = "v";
  while (accented.size() < 251) accented += "\xC3\xA9";
  for (const std::string& stem : {std::string(251, 'v'), accented}) {
    SCOPED_TRACE(stem.size());
    const std::filesystem::path out = trim_default_output_path("/tmp/" + stem + ".mp4", 0, 5);
    const std::string name = out.filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(qv::is_valid_utf8(name)) << name;
    // The 18 bytes of times and extension must survive whole, which leaves at most 237 bytes for
    // the stem; shortening has to happen there and not at the end of the name.
    EXPECT_EQ(name.substr(name.size() - 18), "_trimmed_0s-5s.mp4");
    // Bounds the shortening: at least 200 bytes of the original name stay recognisable. This
    // compares bytes, so it does not matter that position 200 falls inside a letter of the
    // accented stem.
    EXPECT_EQ(name.substr(0, 200), stem.substr(0, 200));
    EXPECT_EQ(out.parent_path(), "/tmp");
  }
  // The even-size filter, every frame's own time where the container keeps it, and encoders
  // the container holds.
  const std::string even = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
  // Builds the expected list for a cut from 12.5 s lasting 7.5 s. -ss stands before -i, so FFmpeg
  // seeks in the input, and -t behind it limits what is written. -avoid_negative_ts make_zero
  // shifts the times so that the piece starts at 0.
  auto trim_list = [&](const char* video, const char* audio, const char* out, bool timed = false) {
    Args a = {"-hide_banner", "-y", "-ss", "12.500", "-i", "/v/clip.mov", "-t", "7.500", "-vf", even};
    if (timed) a.insert(a.end(), {"-fps_mode:v", "vfr", "-enc_time_base:v", "-1"});
    const Args rest = {
        "-c:v", video,  "-preset", "ultrafast",          "-crf",      "18",        "-pix_fmt",   "yuv420p", "-c:a",
        audio,  "-b:a", "192k",    "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", out};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  // Encoders follow the container named in the last argument: VP9 and Opus for webm, mp2 sound for
  // mpg. mpg and the unknown xyz go without the timing options; the rest of the list is the same
  // for the four.
  EXPECT_EQ(trim_arguments(12.5, 7.5, "/v/clip.mov", "/v/out.mov", "mov"),
            trim_list("libx264", "aac", "/v/out.mov", true));
  EXPECT_EQ(trim_arguments(12.5, 7.5, "/v/clip.mov", "/v/o.webm", "webm"),
            trim_list("libvpx-vp9", "libopus", "/v/o.webm", true));
  EXPECT_EQ(trim_arguments(12.5, 7.5, "/v/clip.mov", "/v/o.mpg", "mpg"), trim_list("libx264", "mp2", "/v/o.mpg"));
  EXPECT_EQ(trim_arguments(12.5, 7.5, "/v/clip.mov", "/v/o.xyz", "xyz"), trim_list("libx264", "aac", "/v/o.xyz"));
  // A negative start is passed on as given, with three decimals, and not held at 0 as in the file
  // name. Positions 3 and 7 are the values of -ss and -t.
  Args neg = trim_arguments(-3.7, 0.1, "/i", "/o");
  EXPECT_EQ(neg[3], "-3.700");
  EXPECT_EQ(neg[7], "0.100");
}

// x264's preset names are translated to SVT-AV1's numbers, where a higher number is faster. Text
// outside the table, like 8 or VeryFast, passes through unchanged.
TEST(VideoSettings, SvtAv1PresetsAndRefusals) {
  for (auto [named, number] : std::vector<std::pair<std::string, std::string>>{{"ultrafast", "12"},
                                                                               {"veryfast", "10"},
                                                                               {"medium", "7"},
                                                                               {"placebo", "0"},
                                                                               {"8", "8"},
                                                                               {"VeryFast", "VeryFast"}})
    EXPECT_EQ(svt_av1_preset(named), number) << named;
  struct Case {
    const char* encoder;
    const char* container;
    bool target;
    // nullopt lets the job start. A refusal comes before encoding and names containers or codecs
    // that would work. webm, gif and mp3 are not refused although H.265 is set, because they
    // choose their own encoder and the request has no effect there.
    std::optional<std::string> refusal;
  } cases[] = {
      {"libx265", "avi", false, "H.265 cannot be written into AVI; choose MP4, MKV or MOV"},
      {"libvpx-vp9", "mov", false, "VP9 cannot be written into MOV; choose MP4, MKV or WebM"},
      {"prores_ks", "mp4", false, "ProRes cannot be written into MP4; choose MKV or MOV"},
      {"prores_ks", "mov", true,
       "ProRes has no rate control, so it cannot aim at a target size; choose H.264, H.265, VP9 or AV1"},
      {"prores_ks", "mov", false, std::nullopt},
      {"libx265", "webm", false, std::nullopt},  // WebM writes VP9 whatever is asked
      {"libx265", "gif", false, std::nullopt},
      {"libx265", "mp3", false, std::nullopt},
      {"libx265", "xyz", false, std::nullopt},  // not in the table: FFmpeg and the read-back decide
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " into " + c.container);
    // Fields are set by hand, past the option reader, so a pair can be tested without finding
    // options that lead to it. ProRes into MOV appears with and without a target to show that the
    // target alone causes the refusal.
    VideoEncodeSettings s;
    s.encoder = c.encoder;
    s.container = c.container;
    s.target_size_mode = c.target;
    EXPECT_EQ(video_encode_refusal(s), c.refusal);
  }
}

TEST(VideoRun, ErrorLinesLeaveTheDescriptionOut) {
  // One run's output with each sort of line that has to go: the banner, the indented stream
  // details, the mapping, the key hint, notes from the encoders and the progress counters. What
  // remains is what a user can act on.
  const std::string stderr_text =
      "ffmpeg version 5.1 Copyright (c) 2000-2022 the FFmpeg developers\n"
      "  built with gcc 12 (Debian 12.2.0-14)\n"
      "  configuration: --prefix=/usr --enable-gpl\n"
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\n"
      "  Duration: 00:00:01.00, start: 0.000000, bitrate: 100 kb/s\n"
      "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv420p, 64x64, 10 fps\n"
      "Stream mapping:\n"
      "  Stream #0:0 -> #0:0 (h264 (native) -> hevc (libx265))\n"
      "Press [q] to stop, [?] for help\n"
      "x265 [info]: HEVC encoder version 3.5+1-f0c1022b6\n"
      "[libx264 @ 0x55d0c0] using cpu capabilities: MMX2 SSE2Fast\n"
      "[avi @ 0x55d0c1] codec not currently supported in container\r\n"
      "frame=    0 fps=0.0 q=0.0 size=       0kB\rframe=    0 fps=0.0 q=0.0 Lsize=0kB\n"
      "Could not write header for output file #0 (incorrect codec parameters ?): No space left on device\n"
      "Conversion failed!\n";
  // The order is kept, the \r\n of the avi line becomes a plain break, and the last line has none.
  // The two counters joined by a bare \r disappear together. A line starting with a bracketed
  // source is not dropped for that alone: the avi one stays and the libx264 one goes.
  EXPECT_EQ(ffmpeg_error_lines(stderr_text),
            "[avi @ 0x55d0c1] codec not currently supported in container\n"
            "Could not write header for output file #0 (incorrect codec parameters ?): No space left on device\n"
            "Conversion failed!");
}
