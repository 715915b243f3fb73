// How video outputs reach their names, with Debian's FFmpeg on clips made here:
// the final name never holds a half-written file and never takes the place of a
// file that appeared there meanwhile, in place the source stays whole until the
// result is complete, a cancel before the rename leaves nothing, permission bits
// follow the source, and a killed job leaves its source whole and no FFmpeg behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "commands/video/compress_video.h"
#include "commands/video/trim.h"
#include "commands/video/video_commands.h"
#include "core/cancel.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "engine/output/replace_file.h"
#include "mcp/tools.h"
#include "services/history_store.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/real_ffmpeg.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;
using namespace std::chrono_literals;

namespace {

using qv::testing::self_exe;

using qv::testing::mode_of;

using qv::testing::work_files_in;

// Live processes whose command line names something under `dir` and holds `mark`.
std::vector<pid_t> processes_using(const fs::path& dir, const std::string& mark = "") {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_file(e.path() / "cmdline").value_or("");
    std::string state = read_file(e.path() / "stat").value_or("");
    const size_t close = state.rfind(')');
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
    if (cmd.find(dir.string() + "/") != std::string::npos && cmd.find(mark) != std::string::npos &&
        static_cast<pid_t>(std::stol(name)) != ::getpid())
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A desktop stand-in that looks at the files each time a progress event comes.
class WatchingApp : public FakeApp {
 public:
  std::function<void()> on_progress;
  std::atomic<int> seen{0};
  void emit(const std::string& event, const json& payload) override {
    if (event == "compression-progress" && on_progress) {
      on_progress();
      ++seen;
    }
    FakeApp::emit(event, payload);
  }
};

class VideoDelivery : public qv::testing::RealFfmpegTest {
 protected:
  void TearDown() override { reset_replace_ops(); }

  fs::path clip(const fs::path& p, std::vector<std::string> codec, double seconds = 1.0,
                const std::string& size = "160x120") {
    return make_clip(p.string(), codec, seconds, size);  // an absolute path stands as it is
  }
  // Lossless, so any ordinary encode of it is smaller; and of lowest quality, so a best-quality one is larger.
  fs::path big(const fs::path& p, double seconds = 1.0, const std::string& size = "160x120") {
    return clip(p, {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}, seconds, size);
  }
  fs::path tiny(const fs::path& p) { return clip(p, {"-c:v", "libx264", "-crf", "51", "-b:a", "8k"}); }
};

}  // namespace

TEST_F(VideoDelivery, WhileFfmpegRunsTheFinalNameIsEmptyAndTheSourceWhole) {
  struct Case {
    const char* name;
    bool in_place;
  } cases[] = {{"folder", false}, {"in place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t / c.name;
    const fs::path src = big(dir / "in/clip.mp4", 2.0);
    const std::string before = read_file(src).value();
    const fs::path final_file = c.in_place ? src : dir / "out/clip.mp4";
    WatchingApp app;
    std::atomic<int> bad{0};
    app.on_progress = [&] {
      // FFmpeg writes its own hidden file; the final name holds nothing of it yet.
      if (c.in_place ? read_file(src).value_or("") != before : fs::exists(final_file)) ++bad;
      if (work_files_in(dir).size() != 1) ++bad;
    };
    json opts = c.in_place ? json{{"outputMode", "inplace"}} : json::object();
    auto r = flat(compress_video(&app, src.string(), (dir / "out").string(), read_compression_options(opts)));
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_GT(app.seen.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(r.compressed_file_path, final_file.string());
    EXPECT_EQ(fs::file_size(final_file), r.compressed_file_size);
    EXPECT_TRUE(get_video_metadata(final_file.string()).ok()) << "a whole video under the final name";
    EXPECT_TRUE(work_files_in(dir).empty());
  }
}

TEST_F(VideoDelivery, ANameTakenMeanwhileStaysAndTheResultTakesTheNextOne) {
  // A file turns up under the output's name right before the rename: it stays, for every
  // output of a video (the encode, the kept-source copy, a cut).
  const fs::path large = big(t / "in/large.mp4"), small = tiny(t / "in/small.mp4");
  auto plant_on_first_rename = [](const fs::path& at, const std::string& bytes) {
    replace_ops().rename_noreplace = [at, bytes, planted = false](const char* from, const char* to) mutable {
      if (!planted && fs::path(to) == at) {
        planted = true;
        write(at, bytes);
      }
      return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    };
  };
  struct Case {
    const char* name;
    std::function<std::string()> run;  // the reported path
    fs::path wanted;
  } cases[] = {
      {"encode",
       [&] {
         auto r = flat(
             compress_video(nullptr, large.string(), (t / "out").string(), read_compression_options(json::object())));
         EXPECT_TRUE(r.success && !r.skipped);
         return r.compressed_file_path;
       },
       t / "out/large.mp4"},
      {"kept source",
       [&] {
         auto r = flat(compress_video(nullptr, small.string(), (t / "out").string(),
                                      read_compression_options({{"videoCrf", 0}})));
         EXPECT_TRUE(r.success && r.skipped);
         return r.compressed_file_path;
       },
       t / "out/small.mp4"},
      {"cut",
       [&] {
         auto r = trim_video({{"inputPath", large.string()}, {"endTime", 0.5}});
         EXPECT_TRUE(r.ok() && (*r)["success"] == true);
         return r.ok() ? (*r)["outputPath"].get<std::string>() : std::string();
       },
       t / "in/large_trimmed_0s-1s.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant_on_first_rename(c.wanted, "the user's own");
    const std::string reported = c.run();
    reset_replace_ops();
    EXPECT_EQ(read_file(c.wanted).value_or(""), "the user's own");
    const fs::path next = c.wanted.parent_path() / (c.wanted.stem().string() + " (1).mp4");
    EXPECT_EQ(reported, next.string());
    EXPECT_TRUE(get_video_metadata(next.string()).ok());
  }
  EXPECT_TRUE(work_files_in(t.path()).empty());
}

TEST_F(VideoDelivery, ACancelRightBeforeTheRenameLeavesNothing) {
  const fs::path large = big(t / "in/large.mp4"), small = tiny(t / "in/small.mp4");
  const std::string large_bytes = read_file(large).value();
  struct Case {
    const char* name;
    bool batch_token;  // else the job's own, through cancel_video_compression
    fs::path source;
    json options;
    fs::path final_file;
  } cases[] = {
      {"in place, the batch's cancel", true, large, {{"outputMode", "inplace"}}, large},
      {"folder, the job's cancel", false, large, json::object(), t / "out/large.mp4"},
      {"the kept-source copy", true, small, {{"videoCrf", 0}}, t / "out/small.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source_bytes = read_file(c.source).value();
    CancelToken batch;
    // The delivery opens the finished work file once more just before its rename: cancel then.
    replace_ops().open = [&](const char* path, int flags, unsigned mode) {
      if ((flags & O_ACCMODE) == O_RDONLY && is_work_file_name(fs::path(path).filename().string())) {
        if (c.batch_token) batch.cancel();
        else video_jobs().cancel_all();
      }
      return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    };
    VideoJobEnv env;
    env.cancel = &batch;
    auto r = flat(compress_video(nullptr, c.source.string(), (t / "out").string(), read_compression_options(c.options),
                                 std::nullopt, env));
    reset_replace_ops();
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text, "Video compression failed or was cancelled");
    EXPECT_EQ(r.error.kind, ErrorKind::Cancelled);
    EXPECT_EQ(read_file(c.source).value(), source_bytes) << "the source is whole";
    if (c.final_file != c.source) { EXPECT_FALSE(fs::exists(c.final_file)); }
    EXPECT_TRUE(work_files_in(t.path()).empty());
  }
  EXPECT_EQ(read_file(large).value(), large_bytes);
  EXPECT_TRUE(load_history().empty()) << "a cancelled job records nothing";
}

TEST_F(VideoDelivery, OutputsTakeTheSourcesPermissionsAndLinksAtTheNameAreReplacedNotFollowed) {
  const fs::path large = big(t / "in/large.mp4"), small = tiny(t / "in/small.mp4");
  const fs::path moved = big(t / "in/moved.mkv");
  for (const fs::path& p : {large, small, moved}) ::chmod(p.c_str(), 0600);
  // Earlier "outputs" that are links to a file of the user's: the results replace the links.
  write(t / "victim.txt", "keep me");
  fs::create_directories(t / "out");
  fs::create_symlink(t / "victim.txt", t / "out/large.mp4");
  fs::create_symlink(t / "victim.txt", t / "out/small.mp4");
  fs::create_symlink(t / "victim.txt", t / "in/large_trimmed_0s-1s.mp4");

  auto kept =
      flat(compress_video(nullptr, large.string(), (t / "out").string(), read_compression_options(json::object())));
  ASSERT_TRUE(kept.success && !kept.skipped);
  auto copied =
      flat(compress_video(nullptr, small.string(), (t / "out").string(), read_compression_options({{"videoCrf", 0}})));
  ASSERT_TRUE(copied.success && copied.skipped);
  auto cut = trim_video({{"inputPath", large.string()}, {"endTime", 0.5}});
  ASSERT_TRUE(cut.ok() && (*cut)["success"] == true) << (cut.ok() ? cut->dump() : cut.error());
  auto in_place = flat(compress_video(nullptr, moved.string(), "",
                                      read_compression_options({{"outputMode", "inplace"}, {"videoFormat", "mp4"}})));
  ASSERT_TRUE(in_place.success) << in_place.error.text;

  EXPECT_EQ(read_file(t / "victim.txt").value(), "keep me");
  for (const fs::path& p :
       {t / "out/large.mp4", t / "out/small.mp4", t / "in/large_trimmed_0s-1s.mp4", t / "in/moved.mp4"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_EQ(mode_of(p), 0600u);
  }
  EXPECT_EQ(read_file(t / "out/small.mp4").value(), read_file(small).value());
  EXPECT_FALSE(fs::exists(moved));
}

TEST_F(VideoDelivery, BatchOutputsNeverShareANameNorReplaceASource) {
  // Two sources of one stem made into one container, and a source of the call already in the
  // output folder under that name: three different files at the end.
  const fs::path a = big(t / "in/a.mov"), b = big(t / "in/a.mkv");
  const fs::path user = tiny(t / "in/sub/a.mp4");
  const std::string user_bytes = read_file(user).value();
  auto r = mcp::batch_compress({{"inputDir", (t / "in").string()},
                                {"outputDir", (t / "in/sub").string()},
                                {"recursive", true},
                                {"videoFormat", "mp4"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["failed"], 0) << r->dump();
  EXPECT_EQ((*r)["successful"], 2) << r->dump();
  EXPECT_EQ(read_file(user).value(), user_bytes) << "the source in the output folder is untouched";
  EXPECT_EQ(names_in(t / "in/sub"), (std::vector<std::string>{"a (1).mp4", "a (2).mp4", "a.mp4"}));
  EXPECT_TRUE(work_files_in(t.path()).empty());
}

TEST_F(VideoDelivery, FifosAndNulsAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((t / "pipe.mp4").c_str(), 0600), 0);
  auto fifo = flat(compress_video(nullptr, (t / "pipe.mp4").string(), (t / "out").string(),
                                  read_compression_options(json::object())));
  ASSERT_FALSE(fifo.rejects_call) << fifo.error.text;
  EXPECT_FALSE(fifo.success);
  EXPECT_EQ(fifo.error.text, "Video file \"pipe.mp4\" is not a regular file");
  auto cut = trim_video({{"inputPath", (t / "pipe.mp4").string()}});
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("is not a regular file"), std::string::npos) << cut.error();

  const fs::path src = tiny(t / "in/clip.mp4");
  const std::string with_nul = src.string() + std::string("\0x.mp4", 6);
  auto nul = flat(compress_video(nullptr, with_nul, (t / "out").string(), read_compression_options(json::object())));
  ASSERT_TRUE(nul.rejects_call);
  EXPECT_NE(nul.error.text.find("NUL"), std::string::npos) << nul.error.text;
  auto nul_out =
      trim_video({{"inputPath", src.string()}, {"outputPath", (t / "c.mp4").string() + std::string("\0", 1)}});
  ASSERT_FALSE(nul_out.ok());
  EXPECT_FALSE(fs::exists(t / "out")) << "nothing was made";
  EXPECT_TRUE(work_files_in(t.path()).empty());
}

// Run by the test below in a process of its own, which it kills: one in-place job.
TEST(VideoKillChild, InPlace) {
  const char* file = std::getenv("QV_KILL_VIDEO");
  if (!file) GTEST_SKIP() << "only as the killed process of the kill test";
  (void)flat(
      compress_video(nullptr, file, "", read_compression_options({{"outputMode", "inplace"}, {"preset", "veryslow"}})));
}

TEST_F(VideoDelivery, AKilledInPlaceJobLeavesItsSourceWholeAndNoFfmpeg) {
  const fs::path model = big(t / "model.mp4", 4.0, "640x360");
  const std::string model_bytes = read_file(model).value();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path dir = t / qv::testing::numbered("v", round);
    fs::create_directories(dir);
    const fs::path src = dir / "clip.mp4";
    fs::copy_file(model, src);
    std::atomic<pid_t> child{0};
    ProcessOptions po;
    po.extra_env = {"QV_KILL_VIDEO=" + src.string(), "HOME=" + t.path().string()};
    po.on_start = [&](pid_t pid) { child = pid; };
    std::thread runner([&] { (void)run_process({self_exe(), "--gtest_filter=VideoKillChild.InPlace"}, po); });
    // Killed once FFmpeg encodes (its command line names the work file), a little later each round.
    bool encoding = false;
    for (int i = 0; i < 600 && !encoding; ++i) {
      std::this_thread::sleep_for(10ms);
      encoding = !processes_using(dir, ".qv-tmp-").empty();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
    ::kill(child, SIGKILL);
    runner.join();
    EXPECT_TRUE(encoding) << "FFmpeg was seen at work";

    bool ffmpeg_gone = false;
    for (int i = 0; i < 200 && !ffmpeg_gone; ++i) {
      ffmpeg_gone = processes_using(dir).empty();
      if (!ffmpeg_gone) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ffmpeg_gone) << "FFmpeg dies with the killed program";
    const std::string now = read_file(src).value_or("");
    if (now != model_bytes) { EXPECT_TRUE(get_video_metadata(src.string()).ok()) << "else only the whole result"; }

    // The rerun succeeds and clears the work file the killed job left.
    auto again = flat(compress_video(nullptr, src.string(), "", read_compression_options({{"outputMode", "inplace"}})));
    ASSERT_TRUE(again.success) << again.error.text;
    EXPECT_TRUE(work_files_in(dir).empty());
  }
}

// Kept timestamps are the source's from before FFmpeg read it: on a relatime mount the first
// read moves an access time older than the modification time.
TEST_F(VideoDelivery, KeptTimestampsAreTheSourcesFromBeforeAnyRead) {
  const timespec atime{978307200, 123456789}, mtime{1104537600, 987654321};  // 2001 and 2005
  struct Case {
    const char* name;
    bool small;  // the encode is larger: the unchanged source is copied
    const char* source;
    json options;
    const char* delivered;  // relative to the test folder
  };
  const std::vector<Case> cases = {
      {"in place", false, "in/a.mp4", {{"outputMode", "inplace"}}, "in/a.mp4"},
      {"in place, another container",
       false,
       "in/b.mkv",
       {{"outputMode", "inplace"}, {"videoFormat", "mp4"}},
       "in/b.mp4"},
      {"to a folder", false, "in/c.mp4", json::object(), "out/c.mp4"},
      {"unchanged copy to a folder", true, "in/d.mp4", {{"videoCrf", 0}}, "out/d.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = c.small ? tiny(t / c.source) : big(t / c.source);
    const timespec times[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    json opts = c.options;
    opts["keepTimestamps"] = true;
    const bool in_place = opts.contains("outputMode");
    auto r = flat(
        compress_video(nullptr, src.string(), in_place ? "" : (t / "out").string(), read_compression_options(opts)));
    ASSERT_TRUE(r.success) << r.error.text;
    EXPECT_EQ(r.skipped, c.small);
    const fs::path delivered = t / c.delivered;
    EXPECT_EQ(r.compressed_file_path, delivered.string());
    EXPECT_EQ(qv::testing::times_differ(delivered, atime, mtime), "");
  }
}
