// Every video codec the program can be asked for, written into every
// container with Debian's FFmpeg: a file that decodes with the codec asked
// for, or a refusal in one line before FFmpeg starts. Then the reason of a
// failure as callers show it, and real trims of common inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <semaphore>

#include "commands/compression/compress_images.h"
#include "commands/video/compress_video.h"
#include "commands/video/trim.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/locator.h"
#include "engine/ffmpeg/output_check.h"
#include "engine/video/encode_settings.h"
#include "engine/video/probe.h"
#include "mcp/tools.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;

namespace {

class Containers : public RealFfmpegTest {
 protected:
  fs::path clip(const std::string& name, std::vector<std::string> codec, double seconds = 0.5,
                const std::string& size = "64x64") {
    return make_clip(name, codec, seconds, size);
  }
  // FFmpeg's own reading of a file: the codec of its first stream of `kind` and the frames that decode.
  std::pair<std::string, int> decoded(const fs::path& p, const char* kind) {
    auto r = run_process({ffmpeg.string(), "-hide_banner", "-i", p.string(), "-map", std::string("0:") + kind + ":0",
                          "-f", "framecrc", "-"});
    if (!r.ok()) return {"", 0};
    std::string codec;
    std::smatch m;
    const std::regex stream(std::string("Stream #0:[0-9]+[^:]*: ") + (*kind == 'v' ? "Video" : "Audio") +
                            ": ([a-z0-9_]+)");
    if (std::regex_search(r->err, m, stream)) codec = m[1];
    int frames = 0;
    std::istringstream lines(r->out);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && l[0] != '#') ++frames;
    return {r->success() ? codec : "", frames};
  }
  // The same reading for many files, each in a folder of its own, in one FFmpeg run that opens them all
  // (each run costs a start-up of FFmpeg and its libraries, most of the work at these sizes). Read one
  // at a time when that fails.
  std::vector<std::pair<std::string, int>> decoded_all(const std::vector<std::pair<fs::path, const char*>>& files) {
    std::vector<std::string> argv = {ffmpeg.string(), "-hide_banner", "-nostdin"};
    for (const auto& [p, kind] : files) argv.insert(argv.end(), {"-i", p.string()});
    const fs::path crcs = t / "framecrc";
    fs::create_directories(crcs);
    for (std::size_t i = 0; i < files.size(); ++i)
      argv.insert(argv.end(), {"-map", std::to_string(i) + ":" + files[i].second + ":0", "-f", "framecrc", "-y",
                               (crcs / (files[i].first.parent_path().filename().string())).string()});
    auto r = run_process(argv);
    std::vector<std::pair<std::string, int>> out;
    if (!r.ok() || !r->success()) {
      for (const auto& [p, kind] : files) out.push_back(decoded(p, kind));
      return out;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string codec;
      std::smatch m;
      const std::regex stream("Stream #" + std::to_string(i) +
                              ":[0-9]+[^:]*: " + (*files[i].second == 'v' ? "Video" : "Audio") + ": ([a-z0-9_]+)");
      if (std::regex_search(r->err, m, stream)) codec = m[1];
      int frames = 0;
      std::istringstream lines(read_file(crcs / (files[i].first.parent_path().filename().string())).value_or(""));
      for (std::string l; std::getline(lines, l);)
        if (!l.empty() && l[0] != '#') ++frames;
      out.emplace_back(codec, frames);
    }
    return out;
  }
  static bool holds_files(const fs::path& dir) { return fs::exists(dir) && !fs::is_empty(dir); }
};

struct Asked {
  const char* codec;    // as the page or a tool client sends it
  const char* encoder;  // what it selects
};
constexpr Asked kAsked[] = {
    {"h264", "libx264"}, {"h265", "libx265"}, {"vp9", "libvpx-vp9"}, {"av1", "libsvtav1"}, {"prores", "prores_ks"}};

}  // namespace

TEST_F(Containers, EveryCodecInEveryContainerPlaysOrIsRefusedUpFront) {
  // 64x64: SVT-AV1 takes nothing smaller; three frames are enough to play.
  // A name no output takes, so every output is kept (a larger one in the same container would not be).
  const fs::path src = clip("in/clip.m2ts", {"-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"}, 0.3);
  const std::string src_bytes = read_file(src).value();
  struct Row {
    std::string codec, encoder, container;
    bool target = false;
    std::future<VideoAnswer> job;
  };
  std::vector<Row> rows;
  for (const auto& asked : kAsked) {
    for (const auto& c : container_table()) rows.push_back({asked.codec, asked.encoder, std::string(c.extension)});
    rows.push_back({asked.codec, asked.encoder, "mkv", true});  // a target size
  }
  auto folder = [&](const Row& r) { return t / "out" / (r.codec + "-" + r.container + (r.target ? "-target" : "")); };
  // Several at a time, so the table takes seconds; each job lets the next one start as it ends.
  std::counting_semaphore<> slots(6);
  for (Row& r : rows) {
    json options = {{"videoCodec", r.codec}, {"videoFormat", r.container}};
    if (r.target) options.update({{"targetSizeMode", true}, {"targetSizeMB", 0.05}});
    slots.acquire();
    r.job = std::async(std::launch::async, [&, options, out = folder(r)] {
      auto result = flat(compress_video(nullptr, src.string(), out.string(), read_compression_options(options)));
      slots.release();
      return result;
    });
  }
  std::vector<VideoAnswer> results;
  for (auto& r : rows) results.push_back(r.job.get());

  // FFmpeg's reading of every written file, a few runs side by side.
  struct Written {
    std::size_t row;
    fs::path file;
    bool audio_only;
  };
  std::vector<Written> outputs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& c = rows[i].container;
    if (results[i].success)
      outputs.push_back({i, folder(rows[i]) / ("clip." + c), container_branch(c) == ContainerBranch::AudioOnly});
  }
  constexpr std::size_t kPerRun = 16;
  std::vector<std::future<std::vector<std::pair<std::string, int>>>> reads;
  for (std::size_t from = 0; from < outputs.size(); from += kPerRun) {
    std::vector<std::pair<fs::path, const char*>> files;
    for (std::size_t i = from; i < std::min(from + kPerRun, outputs.size()); ++i)
      files.emplace_back(outputs[i].file, outputs[i].audio_only ? "a" : "v");
    reads.push_back(std::async(std::launch::async, [this, files] { return decoded_all(files); }));
  }
  std::map<std::size_t, std::pair<std::string, int>> read_of;  // by row
  for (std::size_t k = 0; k < reads.size(); ++k) {
    auto got = reads[k].get();
    for (std::size_t j = 0; j < got.size(); ++j) read_of[outputs[k * kPerRun + j].row] = got[j];
  }

  std::size_t written = 0, refused = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.codec + " into " + r.container + (r.target ? " with a target size" : ""));
    auto& result = results[i];
    ASSERT_FALSE(result.rejects_call) << result.error.text;
    VideoEncodeSettings s;
    s.encoder = r.encoder;
    s.container = r.container;
    s.target_size_mode = r.target;
    const auto why = video_encode_refusal(s);
    if (why) {
      ++refused;
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.error.text, *why);
      EXPECT_EQ(why->find('\n'), std::string::npos);
      EXPECT_FALSE(holds_files(folder(r))) << "refused before FFmpeg wrote anything";
      continue;
    }
    ++written;
    ASSERT_TRUE(result.success) << result.error.text;
    const fs::path out = folder(r) / ("clip." + r.container);
    EXPECT_FALSE(result.skipped);
    ASSERT_EQ(result.compressed_file_path, out.string());
    const std::string& c = r.container;
    const std::string expected = c == "gif"                 ? "gif"
                                 : c == "mp3"               ? "mp3"
                                 : c == "m4a"               ? "aac"
                                 : c == "wav"               ? "pcm_s16le"
                                 : c == "webm"              ? "vp9"  // WebM's branch always writes VP9
                                 : c == "ogv"               ? "theora"
                                 : c == "ogg" || c == "oga" ? "vorbis"
                                 : c == "opus"              ? "opus"
                                 : c == "flac"              ? "flac"
                                                            : std::string(codec_of_encoder(r.encoder));
    auto [codec, frames] = read_of.at(i);
    EXPECT_EQ(codec, expected);
    EXPECT_GE(frames, 1) << "frames extracted";
    // Whole: every stream decodes to its end without an error line.
    auto whole = run_process({ffmpeg.string(), "-v", "error", "-i", out.string(), "-map", "0", "-f", "null", "-"});
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_TRUE(whole->success() && whole->err.empty()) << whole->err;
  }
  EXPECT_GT(written, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(read_file(src).value(), src_bytes);
  // The reasons name both.
  EXPECT_EQ(container_refusal("avi", "libx265"), "H.265 cannot be written into AVI; choose MP4, MKV or MOV");
  EXPECT_EQ(container_refusal("mov", "libvpx-vp9"), "VP9 cannot be written into MOV; choose MP4, MKV or WebM");
}

TEST_F(Containers, H265IntoAviNeverAnswersSuccessAndTheSourceStays) {
  const fs::path src = clip("in/clip.avi", {"-c:v", "mpeg4", "-c:a", "mp3"});
  const std::string bytes = read_file(src).value();
  for (const char* mode : {"folder", "inplace"}) {
    SCOPED_TRACE(mode);
    json options = {{"videoCodec", "h265"}, {"videoFormat", "original"}};
    if (std::string(mode) == "inplace") options["outputMode"] = "inplace";
    auto r = flat(compress_video(nullptr, src.string(), (t / "out").string(), read_compression_options(options)));
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text, "H.265 cannot be written into AVI; choose MP4, MKV or MOV");
    EXPECT_EQ(read_file(src).value(), bytes);
    EXPECT_FALSE(holds_files(t / "out"));
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "in"), fs::directory_iterator()), 1);
  }
}

TEST_F(Containers, AFailureShowsFfmpegsReasonAndNoBanner) {
  write(t / "in/broken.mp4", std::string(5000, 'x'));
  auto no_banner = [](const std::string& e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(e, "The file is not a readable video");
    for (const char* banner : {"ffmpeg version", "built with", "configuration:", "libavutil"})
      EXPECT_EQ(e.find(banner), std::string::npos) << banner;
  };
  // The tool server's answer.
  auto tool = mcp::compress_media({{"filePath", (t / "in/broken.mp4").string()}, {"outputPath", (t / "o1").string()}});
  ASSERT_TRUE(tool.ok()) << tool.error();
  EXPECT_EQ((*tool)["success"], false) << tool->dump();
  no_banner((*tool)["error"].get<std::string>());
  // The page's result, through the batch.
  json files = json::array({json{{"path", (t / "in/broken.mp4").string()}, {"name", "broken.mp4"}}});
  auto page = compress_images(nullptr, files, (t / "o2").string(), json::object());
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ((*page)["results"].size(), 1u) << page->dump();
  no_banner((*page)["results"][0]["error"].get<std::string>());
}

TEST_F(Containers, TrimsOfCommonInputs) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* size;
    const char* video;  // what the cut holds
  } cases[] = {
      {"a.mp4", {"-c:v", "libx264", "-c:a", "aac"}, "64x36", "h264"},
      {"b.mov", {"-c:v", "libx264", "-c:a", "aac"}, "64x36", "h264"},
      {"c.mkv", {"-c:v", "libx264", "-c:a", "libopus"}, "64x36", "h264"},
      {"d.avi", {"-c:v", "mpeg4", "-c:a", "mp3"}, "64x36", "h264"},
      {"e.webm", {"-c:v", "libvpx-vp9", "-c:a", "libopus"}, "64x36", "vp9"},
      {"f.mpg", {"-c:v", "mpeg2video", "-g", "2", "-c:a", "mp2"}, "64x36", "h264"},
      {"g.mpg", {"-c:v", "mpeg2video", "-g", "2", "-an"}, "64x36", "h264"},
      {"odd.mpg", {}, "720x405", "h264"},
  };
  std::vector<std::future<Result<json>>> cuts;
  for (const auto& c : cases) {
    fs::path src = t / "in" / c.name;
    if (c.codec.empty()) {
      // The test card that keeps an odd height (the other one evens it), as MPEG-2 with sound.
      auto r = run_process({ffmpeg.string(),
                            "-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            std::string("testsrc=size=") + c.size + ":rate=25:duration=1",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=duration=1",
                            "-shortest",
                            "-pix_fmt",
                            "yuv420p",
                            "-c:v",
                            "mpeg2video",
                            "-g",
                            "5",
                            "-c:a",
                            "mp2",
                            src.string()});
      ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
    } else {
      src = clip(std::string("in/") + c.name, c.codec, 1.0, c.size);
    }
    cuts.push_back(std::async(std::launch::async, [src] {
      return trim_video({{"inputPath", src.string()}, {"startTime", 0.2}, {"endTime", 0.7}});
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = cuts[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["success"], true) << r->dump();
    const fs::path out = (*r)["outputPath"].get<std::string>();
    EXPECT_EQ(out.extension(), fs::path(cases[i].name).extension());
    EXPECT_DOUBLE_EQ((*r)["duration"].get<double>(), 0.5);
    // The length in frames: MPEG program streams misreport their duration when H.264 reorders frames.
    auto [codec, frames] = decoded(out, "v");
    EXPECT_EQ(codec, cases[i].video);
    const double rate = cases[i].codec.empty() ? 25.0 : 10.0;
    EXPECT_NEAR(frames / rate, 0.5, 0.15) << frames << " frames";
    if (std::string(cases[i].name) != "g.mpg") { EXPECT_GE(decoded(out, "a").second, 1) << "the sound stays"; }
  }
}

// Only program streams and AVI leave frames untimed, so only their outputs are decoded whole.
TEST(ContainerTable, ReadersRebuildTheTimingOfProgramStreamsAndAvi) {
  for (const auto& c : container_table()) {
    const std::string ext(c.extension);
    const bool untimed = ext == "mpeg" || ext == "mpg" || ext == "vob" || ext == "avi";
    EXPECT_EQ(reader_rebuilds_timing(ext), untimed) << ext;
  }
  for (const char* other : {"MPEG", "xyz", ""}) EXPECT_FALSE(reader_rebuilds_timing(other)) << other;
}

TEST(ContainerTable, TheReadmeListsWhatIsRefused) {
  // README's table of refusals, row for row what the container table gives.
  auto readme = read_file(fs::path(QV_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(readme.has_value());
  std::string expected;
  for (const auto& asked : kAsked) {
    std::string refused;
    for (const auto& c : container_table()) {
      if (c.branch != ContainerBranch::Video || c.sole_video) continue;  // WebM and OGV write their own codec
      if (!container_holds(c, asked.encoder)) refused += (refused.empty() ? "" : ", ") + std::string(c.name);
    }
    expected +=
        "| " + std::string(encoder_display_name(asked.encoder)) + " | " + (refused.empty() ? "none" : refused) + " |\n";
  }
  const std::string head = "| codec | refused in |\n|---|---|\n";
  const auto at = readme->find(head);
  ASSERT_NE(at, std::string::npos) << "README lacks the table; it should read:\n" << head << expected;
  EXPECT_EQ(readme->substr(at + head.size(), expected.size()), expected) << "README should read:\n" << head << expected;
}

// The encoder list and the container table agree: each encoder is held exactly where its
// descriptor says, every video container holds one, and a name no encoder has is held nowhere.
TEST(VideoEncoderList, EachEncoderIsHeldWhereItSaysAndAnUnknownOneNowhere) {
  for (const VideoEncoder* e : video_encoders()) {
    const std::string name(e->name);
    EXPECT_EQ(find_video_encoder(name), e) << name;
    EXPECT_EQ(codec_of_encoder(name), e->codec) << name;
    EXPECT_FALSE(e->containers.empty()) << name;
    for (auto ext : e->containers) {
      const ContainerEntry* row = find_container(ext);
      ASSERT_NE(row, nullptr) << name << " names " << ext;
      EXPECT_EQ(row->branch, ContainerBranch::Video) << ext;
    }
    for (const auto& c : container_table()) {
      if (c.branch != ContainerBranch::Video) continue;
      const bool listed = std::ranges::find(e->containers, c.extension) != e->containers.end();
      EXPECT_EQ(container_holds(c, name), listed) << name << " in " << c.extension;
      const auto refusal = container_refusal(c.extension, name);
      EXPECT_EQ(refusal.has_value(), !listed) << name << " in " << c.extension;
      if (refusal) {
        EXPECT_TRUE(
            refusal->starts_with(std::string(e->display_name) + " cannot be written into " + std::string(c.name)))
            << *refusal;
      }
    }
  }
  for (const auto& c : container_table()) {
    if (c.branch != ContainerBranch::Video) {
      for (const VideoEncoder* e : video_encoders()) EXPECT_FALSE(container_holds(c, *e)) << c.extension;
      continue;
    }
    EXPECT_TRUE(std::ranges::any_of(video_encoders(), [&](const VideoEncoder* e) { return container_holds(c, *e); }))
        << c.extension << " holds no encoder";
    if (c.sole_video) { EXPECT_TRUE(container_holds(c, *c.sole_video)) << c.extension; }
  }
  // What no descriptor answers to: held nowhere, refused by its own name, and asking for it writes H.264.
  EXPECT_EQ(find_video_encoder("libfoo"), nullptr);
  EXPECT_EQ(container_refusal("mp4", "libfoo"), std::optional<std::string>("libfoo cannot be written into MP4"));
  EXPECT_EQ(container_refusal("gif", "libfoo"), std::nullopt) << "the GIF branch asks for no video encoder";
  EXPECT_EQ(container_refusal("xyz", "libfoo"), std::nullopt) << "FFmpeg decides for a container the table lacks";
  EXPECT_EQ(asked_video_encoder("weird").name, default_video_encoder().name);
}
