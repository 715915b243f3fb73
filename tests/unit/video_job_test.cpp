// The video job on the file system with a scripted FFmpeg: output paths,
// intake's answers, progress events, stderr and stdout handling, stdin, and
// cancellation through the job's flag and through the process slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "bridge/bridge.h"
#include "commands/video/compress_video.h"
#include "commands/video/trim.h"
#include "core/cancel.h"
#include "core/fs.h"
#include "core/process_slot.h"
#include "core/subprocess.h"
#include "core/work_files.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/locator.h"
#include "engine/output/output_paths.h"
#include "engine/output/replace_file.h"
#include "engine/video/transcode.h"
#include "engine/video/video_job.h"
#include "services/history_store.h"
#include "unit/support/fake_app.h"
#include "unit/support/fake_ffmpeg.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"
#include "unit/support/video_answer.h"

using namespace qv;
using namespace qv::testing;
using namespace std::chrono_literals;

namespace {

// The shared stand-in as these tests use it: a probe describes two seconds, and a run writes
// 4000 bytes.
class ScriptedFfmpeg : public FakeFfmpeg {
 public:
  // The numbers chosen here carry through the later expectations: the 2 seconds turn FFmpeg's time
  // into percents, and 4000 bytes written for a 10000 byte source give the 60.0 percent saved.
  // Changing either breaks tests far from here.
  ScriptedFfmpeg() {
    set_duration("00:00:02.00");
    set_result(std::string(4000, 'v'));
  }
  // The last run's arguments (read-back checks are not recorded).
  std::vector<std::string> args() const {
    // Copies the recorded runs and takes the newest. With no run yet the answer is empty, so
    // callers check the size before they index into it.
    auto all = calls();
    return all.empty() ? std::vector<std::string>{} : all.back();
  }
};

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
bool ended(pid_t pid) {
  // Polls instead of asking once, since a killed process takes a moment to go: 100 rounds of 50 ms
  // give it about 5 seconds before the answer is false.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled, so a failure here
    // is read as the process being gone.
    if (::kill(pid, 0) != 0) return true;
    // The process may vanish between the two looks. The empty string then holds no ')', the round
    // counts as undecided, and the next kill settles it.
    std::string stat = qv::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The line reads "pid (name) state ...", and the name may itself hold a ')'. Searching from
    // the end finds the real closing one: in "42 (a) b) Z 1" the state is two characters after the
    // last ')'.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Finds leftover work files by the marker in their names, in the folder and below it. A folder
// that does not exist counts as holding none, so tests can ask without creating it first.
std::vector<std::string> tmp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".qv-tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// Gives each test a temporary folder that is also its home, so default output folders land where
// the test can look and nothing reaches the real home.
class VideoJob : public ::testing::Test {
 protected:
  // By the XDG convention these variables outrank the home folder. Left set by the surrounding
  // session, they would lead paths out of the temporary folder.
  void SetUp() override {
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("XDG_CONFIG_HOME");
  }
  TempDir t;
  // Must stay below t: members are built in order of declaration and this one needs t.path(). They
  // are destroyed in reverse, so the folder outlives the home that points at it.
  ScopedHome home{t.path()};
};

}  // namespace

// Runs one planning call per table row and checks the whole plan: final name, flags, work file and
// sizes. FFmpeg itself is not run here.
TEST_F(VideoJob, OutputPathTable) {
  const fs::path v = t / "v", out = t / "out";
  write(v / "Clip.MOV", "source");
  // A source without an extension, for the two rows that expect mp4 as the fallback container.
  write(v / "movie", "source");
  const std::string src = (v / "Clip.MOV").string();
  // One row: the source, the chosen folder, the page's options and the path expected at the end.
  // For example, Clip.MOV sent to its own folder becomes Clip_compressed.mov, with the extension
  // in lower case, while a change to WebM already makes the name differ and needs no suffix.
  struct Case {
    const char* name;
    std::string source;
    std::string folder;
    json options;
    std::string final_path;
    // True when the job is to put its result in the place of the source, which also decides where
    // the work file is expected. Rows that leave it out mean false.
    bool replaces = false;
  } cases[] = {
      {"defaults", src, out.string(), json::object(), (out / "Clip.mov").string()},
      {"the source's folder", src, v.string(), json::object(), (v / "Clip_compressed.mov").string()},
      {"the source's folder written another way", src, (t / "v/../v").string(), json::object(),
       (t / "v/../v/Clip_compressed.mov").string()},
      {"the source's folder, another container",
       src,
       v.string(),
       {{"videoFormat", "WebM"}},
       (v / "Clip.webm").string()},
      {"keepOriginalFilename false",
       src,
       out.string(),
       {{"keepOriginalFilename", false}},
       (out / "Clip_compressed.mov").string()},
      {"preserveFolderStructure false",
       src,
       out.string(),
       {{"preserveFolderStructure", false}, {"relativePath", "Trip/Day 1/Clip.MOV"}},
       (out / "Clip_compressed.mov").string()},
      {"relativePath",
       src,
       out.string(),
       {{"relativePath", "Trip/Day 1/Clip.MOV"}},
       (out / "Trip/Day 1/Clip.mov").string()},
      {"relativePath without folder", src, out.string(), {{"relativePath", "Clip.MOV"}}, (out / "Clip.mov").string()},
      {"relativePath leaving the folder",
       src,
       out.string(),
       {{"relativePath", "../../x/Clip.MOV"}},
       (out / "x/Clip.mov").string()},
      {"a null format key ends the search",
       src,
       out.string(),
       {{"videoFormat", nullptr}, {"format", "webm"}},
       (out / "Clip.mov").string()},
      {"Original", src, out.string(), {{"videoFormat", "Original"}}, (out / "Clip.mov").string()},
      {"an image format keeps the container",
       src,
       out.string(),
       {{"outputFormat", "jpeg"}},
       (out / "Clip.mov").string()},
      {"InPlace is folder mode", src, out.string(), {{"outputMode", "InPlace"}}, (out / "Clip.mov").string()},
      {"in place", src, out.string(), {{"outputMode", "inplace"}}, src, true},
      {"in place, another container",
       src,
       out.string(),
       {{"outputMode", "inplace"}, {"videoFormat", "mp4"}},
       (v / "Clip.mp4").string(),
       true},
      {"no extension", (v / "movie").string(), out.string(), json::object(), (out / "movie.mp4").string()},
      {"no extension in its own folder", (v / "movie").string(), v.string(), json::object(),
       (v / "movie_compressed.mp4").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is passed twice, as the user's file and as the file FFmpeg reads. They differ
    // only for local copies, which the next test covers.
    VideoOutputPlan p = plan_video_output(c.source, c.source, c.folder, read_compression_options(c.options), nullptr);
    EXPECT_EQ(p.final_path, c.final_path);
    EXPECT_EQ(p.replaces_source, c.replaces);
    // The value is compared exactly: "inplace" switches the mode on, while "InPlace" in the table
    // stays an ordinary folder job.
    EXPECT_EQ(p.in_place, c.options.value("outputMode", "") == "inplace");
    // FFmpeg writes a hidden work file beside the result (in place: beside the source), never the final name.
    const fs::path work_dir = c.replaces ? v : fs::path(c.final_path).parent_path();
    // Work file and result share a folder, so the finished file can be moved into place by a
    // rename within one file system.
    EXPECT_EQ(fs::path(p.work_path).parent_path(), work_dir);
    const std::string work = p.work_path.filename().string();
    const std::string stem = fs::path(c.source).stem().string();
    // The process id is part of the name, which ties a work file to the process that made it.
    const std::string prefix = qv::testing::numbered("." + stem + ".qv-tmp-", ::getpid(), "-");
    // With a start position of 0, rfind can match only at the front, so this is a "starts with"
    // test.
    EXPECT_EQ(work.rfind(prefix, 0), 0u) << work;
    // FFmpeg picks the container from the file extension when no format is named, so the hidden
    // name has to end like the result: a webm job ends in ".webm".
    EXPECT_EQ(fs::path(work).extension().string(), "." + p.output_extension);
    EXPECT_TRUE(fs::exists(p.work_path)) << "created exclusively before FFmpeg runs";
    EXPECT_EQ(p.original_size, std::string("source").size());
    EXPECT_TRUE(fs::is_directory(fs::path(c.final_path).parent_path()));
    // Rows that replace the source are exempt, because there the final path can be the source
    // itself, which of course exists.
    EXPECT_FALSE(fs::exists(c.final_path) && !c.replaces) << "no name is reserved by a file";
    // Planning really creates the work file and no job follows to use it up, so the row removes
    // its own before the next one plans.
    fs::remove(p.work_path);
  }
}

// Covers plans in which the path the user knows and the path FFmpeg reads are not the same, then
// the default folders and names that are already taken.
TEST_F(VideoJob, OutputPathsOfLocalCopiesDocumentsAndTakenNames) {
  const fs::path v = t / "v";
  write(v / "Clip.MOV", "source");
  write(t / "tmp/qv_hydrate_1_Clip.MOV", "copy!!");
  const std::string src = (v / "Clip.MOV").string();
  const fs::path copy = t / "tmp/qv_hydrate_1_Clip.MOV";

  // A local copy: FFmpeg reads the copy; in place the user's file is what gets replaced.
  auto same = plan_video_output(src, copy, "", read_compression_options({{"outputMode", "inplace"}}), nullptr);
  // The input is compared in canonical form, as the plan resolves links before it hands the path
  // on.
  EXPECT_EQ(same.ffmpeg_input, fs::canonical(copy));
  EXPECT_EQ(same.final_path, src);
  EXPECT_EQ(same.work_path.parent_path(), v);
  EXPECT_EQ(same.original_size, 6u) << "the size of what FFmpeg reads";
  // A new container in place takes its name from the user's file. Built from the copy, it would
  // have been qv_hydrate_1_Clip.mp4 in the temporary folder.
  auto other = plan_video_output(
      src, copy, "", read_compression_options({{"outputMode", "inplace"}, {"videoFormat", "mp4"}}), nullptr);
  EXPECT_EQ(other.final_path, (v / "Clip.mp4").string());

  // A blank folder: Documents/Quorvane, else home/Quorvane.
  setenv("XDG_DOCUMENTS_DIR", (t / "docs").c_str(), 1);
  // Two spaces count as blank, just like the empty string used below.
  EXPECT_EQ(plan_video_output(src, src, "  ", read_compression_options(json::object()), nullptr).final_path,
            (t / "docs/Quorvane/Clip.mov").string());
  // The variable has to go before the next plan, or that plan would find the documents folder
  // again and never reach the fallback under home.
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(plan_video_output(src, src, "", read_compression_options(json::object()), nullptr).final_path,
            (t / "Quorvane/Clip.mov").string());

  // The source's folder never loses another file: a Clip.webm of the user's stays.
  write(v / "Clip.webm", "the user's own");
  // The table above shows the same request with the name free, which gives Clip.webm. Here the
  // name is taken, so a number is added: Clip (1).webm.
  auto taken = plan_video_output(src, src, v.string(), read_compression_options({{"videoFormat", "webm"}}), nullptr);
  EXPECT_EQ(taken.final_path, (v / "Clip (1).webm").string());
  EXPECT_EQ(read_file(v / "Clip.webm").value(), "the user's own");

  // A link is read through its canonical target; a vanished input keeps its path and counts 0 bytes.
  fs::create_symlink(src, t / "link.MOV");
  // No folder is given, so the result goes to the default one; only the input path matters here.
  EXPECT_EQ(plan_video_output((t / "link.MOV").string(), t / "link.MOV", "", read_compression_options({}), nullptr)
                .ffmpeg_input,
            fs::canonical(src));
  auto gone = plan_video_output(src, t / "nothing.MOV", "", read_compression_options({}), nullptr);
  EXPECT_EQ(gone.ffmpeg_input, t / "nothing.MOV");
  EXPECT_EQ(gone.original_size, 0u);
}

// Checks the answers for videos that cannot be read, in the form the page receives them, and that
// nothing is created on the way.
TEST_F(VideoJob, IntakeAnswers) {
  // The placeholder is found by its name, a leading dot and a trailing ".icloud" around the
  // video's own name. Its content plays no part, so it is empty.
  write(t / "c/.gone.mp4.icloud", "");
  struct Case {
    const char* name;
    std::string input;
    // The path the user picked, when FFmpeg is to read another file in its stead. If set, its name
    // is the one in the message and in originalFileName: "Holiday.mp4", not "qv_hydrate_5_x.mp4".
    std::optional<std::string> original;
    std::string expected;
  } cases[] = {
      {"missing", (t / "a.mp4").string(), std::nullopt,
       "Video file \"a.mp4\" was not found on disk. It may have been moved, renamed, or deleted."},
      {"missing beside an iCloud marker", (t / "c/gone.mp4").string(), std::nullopt,
       "The video \"gone.mp4\" is stored in the cloud (iCloud/OneDrive/Dropbox) and hasn't been downloaded locally "
       "to this device. Please make sure the file is available offline before compressing."},
      {"named after the user's file", (t / "qv_hydrate_5_x.mp4").string(), (t / "Holiday.mp4").string(),
       "Video file \"Holiday.mp4\" was not found on disk. It may have been moved, renamed, or deleted."},
  };
  ScriptedFfmpeg ffmpeg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the same conversion to JSON as a page call, so the test sees the keys and not
    // just the outcome's fields.
    auto r = video_call_answer(
        compress_video(nullptr, c.input, (t / "out").string(), read_compression_options(json::object()), c.original),
        video_result_name(c.original.value_or(c.input)));
    // A missing video is a regular answer with success false. Only a call that could not be taken
    // up at all would be an error at this level.
    ASSERT_TRUE(r.ok()) << r.error();
    const json expected = {{"error", c.expected},
                           {"originalFileName", fs::path(c.original.value_or(c.input)).filename().string()},
                           {"success", false}};
    // Comparing the dumped text also catches an extra key or a changed value type.
    EXPECT_EQ(r->dump(), expected.dump());
  }
  EXPECT_FALSE(fs::exists(t / "out")) << "intake writes nothing";

  // FFmpeg is made sure of first: without it the call fails with its text, even for a missing file.
  FakeFfmpeg::uninstall();
  // The file is missing as well, so the text tells which check came first. flat() lays the two
  // levels of the answer side by side: rejects_call for a refused call, success for the job's
  // outcome.
  auto none = flat(compress_video(nullptr, (t / "a.mp4").string(), "", read_compression_options(json::object())));
  ASSERT_TRUE(none.rejects_call);
  EXPECT_NE(none.error.text.find("FFmpeg"), std::string::npos) << none.error.text;
  // Clears the override so that the lookup is no longer bent by this test when later ones run.
  set_ffmpeg_env_override(std::nullopt);
}

// Follows one successful job from end to end: the child's stdin, the events sent to the page, the
// sizes reported, the arguments given to FFmpeg and the history record.
TEST_F(VideoJob, ProgressEventsStdinAndOutcomeOfAScriptedRun) {
  ScriptedFfmpeg ffmpeg;
  write(t / "in/clip.mp4", std::string(10000, 's'));
  ffmpeg.set_mode(FakeFfmpeg::Mode::Progress);
  // Our own stdin holds data: the child must see an empty one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Seven bytes fit into the pipe's buffer, so the write returns although nobody reads yet.
  ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
  ::close(fds[1]);
  // Keeps the real stdin aside. It is put back right after the run and before the next ASSERT,
  // because a failing ASSERT leaves the function at once and would leave the pipe as stdin for
  // later tests.
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  FakeApp app;
  auto r = flat(compress_video(&app, (t / "in/clip.mp4").string(), (t / "out").string(),
                               read_compression_options(json::object())));
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_FALSE(r.rejects_call) << r.error.text;
  EXPECT_EQ(ffmpeg.stdin_target(), "/dev/null");

  std::vector<double> percents;
  for (auto& [name, payload] : app.events_named("compression-progress")) {
    // Exactly three keys: the page's contract has no room for an extra one.
    ASSERT_EQ(payload.size(), 3u) << payload.dump();
    EXPECT_EQ(payload["originalFileName"], "clip.mp4");
    EXPECT_EQ(payload["status"], "processing");
    // The percent has to be a float even for whole values, so that it is written as 25.0 and not
    // as 25.
    ASSERT_TRUE(payload["percent"].is_number_float()) << payload.dump();
    percents.push_back(payload["percent"]);
  }
  // With a length of two seconds, 25 percent stands for half a second and 50 for one. The list
  // ends at 99, so no processing event claims the job is complete.
  EXPECT_EQ(percents, (std::vector<double>{0, 25, 50, 50, 75, 99})) << "two seconds; repeats are sent again";
  // Index 1 is the second event, the one at 25 percent. The full text pins down key order and
  // number format together.
  EXPECT_EQ(app.events_named("compression-progress")[1].second.dump(),
            R"({"originalFileName":"clip.mp4","percent":25.0,"status":"processing"})");

  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.compressed_file_path, (t / "out/clip.mp4").string());
  EXPECT_EQ(r.compressed_file_size, 4000u);
  EXPECT_EQ(r.original_file_size, 10000u);
  // 4000 of 10000 bytes remain, so 6000 were saved: 60 percent.
  EXPECT_EQ(r.saved_percentage, 60.0);
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(read_file(t / "out/clip.mp4").value(), std::string(4000, 'v'));
  EXPECT_TRUE(tmp_files_in(t.path()).empty());
  // Every path FFmpeg is given is absolute.
  auto args = ffmpeg.args();
  // Guards the access to the first and last arguments below.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[0], "-hide_banner");
  const auto in = std::find(args.begin(), args.end(), "-i");
  // Four arguments must stand before "-i", or the range starting at in - 4 would begin outside the
  // vector.
  ASSERT_GE(in - args.begin(), 4);
  ASSERT_NE(in + 1, args.end());
  EXPECT_EQ(*(in + 1), fs::canonical(t / "in/clip.mp4").string());
  // The probe named no reader: FFmpeg chooses among the video readers only.
  EXPECT_EQ(std::vector<std::string>(in - 4, in),
            (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-format_whitelist",
                                      std::string(allowed_readers(InputKind::Video))}));
  // The last argument is the output. It is the hidden work file and not the final path, so a
  // broken run cannot leave half a video under the user's name.
  EXPECT_EQ(args.back().front(), '/');
  EXPECT_NE(args.back().find(".qv-tmp-"), std::string::npos) << args.back();
  // One finished job makes one record, filed under a batch id of its own that begins with
  // "batch-vid-".
  ASSERT_EQ(load_history().size(), 1u);
  EXPECT_EQ(load_history()[0]["batchId"].get<std::string>().rfind("batch-vid-", 0), 0u);
}

// Calls the engine's function directly, without the app, to show what it takes from its caller: a
// way to get FFmpeg and a progress callback.
TEST_F(VideoJob, TheEngineJobIsHandedItsFfmpegAndItsProgressAndRecordsNothing) {
  ScriptedFfmpeg ffmpeg;
  write(t / "in/clip.mp4", std::string(10000, 's'));
  ffmpeg.set_mode(FakeFfmpeg::Mode::Progress);
  // Counts how often a job asks for FFmpeg. The value carries on across the three jobs: 0 after
  // the refused path, 1 after the missing program, 2 after the run.
  int asked = 0;
  std::vector<std::pair<std::string, double>> progress;
  // Builds a job around the given input and FFmpeg source. The job outlives this call, so found is
  // captured by value, while asked and progress belong to the test and can be held by reference.
  auto job_for = [&](const std::string& input, std::function<Result<fs::path>()> found) {
    VideoJobInput job;
    job.input_path = input;
    job.output_folder = (t / "out").string();
    job.ffmpeg = [&asked, found] {
      ++asked;
      return found();
    };
    job.on_progress = [&](const std::string& name, double percent) { progress.emplace_back(name, percent); };
    return job;
  };
  // The return type is written out so that the lambda yields a Result, as the job's callback has
  // to.
  auto program = [&]() -> Result<fs::path> { return ffmpeg.program(); };

  // A path holding a NUL is refused before FFmpeg is asked for.
  auto cut = flat(compress_video_file(job_for((t / "in/clip.mp4").string() + std::string(1, '\0') + "x", program)));
  EXPECT_TRUE(cut.rejects_call);
  EXPECT_EQ(asked, 0);
  // No FFmpeg to be had: the call is rejected with the reason's kind.
  auto none = flat(compress_video_file(job_for((t / "in/clip.mp4").string(), [] {
    return Result<fs::path>(make_error("no engine here", ErrorKind::NoVideoEngine));
  })));
  EXPECT_TRUE(none.rejects_call);
  EXPECT_EQ(none.error.text, "no engine here");
  // The kind given by the callback must come through unchanged beside the text, so callers can
  // tell a missing engine from a failed encode.
  EXPECT_EQ(none.error.kind, ErrorKind::NoVideoEngine);
  EXPECT_EQ(asked, 1);

  auto r = flat(compress_video_file(job_for((t / "in/clip.mp4").string(), program)));
  ASSERT_TRUE(r.success) << r.error.text;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(r.compressed_file_path, (t / "out/clip.mp4").string());
  std::vector<std::pair<std::string, double>> expected;
  // The same steps as the page's events in the test before, now received through the callback.
  for (double p : {0, 25, 50, 50, 75, 99}) expected.emplace_back("clip.mp4", p);
  EXPECT_EQ(progress, expected);
  // The history record is the caller's.
  EXPECT_TRUE(load_history().empty());
  EXPECT_TRUE(tmp_files_in(t.path()).empty());
}

// Shows that the format found by the probe is fixed for the encode, and that a file whose content
// is something else gets no encode at all.
TEST_F(VideoJob, TheProbesReaderIsNamedAndARefusedOneEndsTheJobBeforeAnyEncode) {
  ScriptedFfmpeg ffmpeg;
  write(t / "in/clip.mkv", std::string(10000, 's'));
  // The probe lists two names for one reader, "matroska,webm". The arguments below expect the
  // first of them after "-f".
  ffmpeg.set_probe_text(
      "Input #0, matroska,webm, from 'clip.mkv':\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 800 kb/s\n"
      "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 64x48, 25 fps\n");
  auto r = flat(compress_video(nullptr, (t / "in/clip.mkv").string(), (t / "out").string(),
                               read_compression_options({{"videoFormat", "mp4"}})));
  ASSERT_TRUE(r.success) << r.error.text;
  auto args = ffmpeg.args();
  const auto in = std::find(args.begin(), args.end(), "-i");
  ASSERT_GE(in - args.begin(), 4);
  // Six arguments, from four before "-i" to the input path after it. "-f matroska" stands where
  // "-format_whitelist" is used when the probe names no reader.
  EXPECT_EQ(std::vector<std::string>(in - 4, in + 2),
            (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-f", "matroska", "-i",
                                      fs::canonical(t / "in/clip.mkv").string()}));
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
  EXPECT_EQ(ffmpeg.calls().size(), 2u) << "the probe and the encode: the reader costs no run of its own";

  // FFmpeg found a playlist's reader for the content and refused it.
  write(t / "in/holiday.mp4", "#EXTM3U\n#EXTINF:2.0,\n/home/someone/private.mp4\n");
  // The name in brackets is the reader FFmpeg chose for the content, here hls. That is where the
  // word "playlist" in the answer comes from.
  ffmpeg.set_probe_text("[hls @ 0x55e0ca47c940] Format not on whitelist 'mov'\nholiday.mp4: Invalid argument\n");
  // Starts the count afresh, so the checks below see only the runs for this file.
  ffmpeg.clear_calls();
  auto refused = flat(compress_video(nullptr, (t / "in/holiday.mp4").string(), (t / "out2").string(),
                                     read_compression_options(json::object())));
  ASSERT_FALSE(refused.rejects_call);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error.text, "The file is not a video this program reads (it is a playlist).");
  EXPECT_EQ(ffmpeg.calls().size(), 1u) << "the probe alone";
  // The output folder may or may not have been made by then; either way it must hold nothing.
  EXPECT_TRUE(!fs::exists(t / "out2") || fs::is_empty(t / "out2"));
  // Trimming the same file gives the same refusal. The run count stays at 1, so the trim used the
  // probe result already at hand.
  auto cut = trim_video({{"inputPath", (t / "in/holiday.mp4").string()}, {"startTime", 0.0}, {"endTime", 1.0}});
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(*cut, (json{{"error", refused.error.text}, {"success", false}}));
  EXPECT_EQ(ffmpeg.calls().size(), 1u) << "the kept probe, no cut";
  EXPECT_TRUE(tmp_files_in(t.path()).empty());
}

// Puts several kinds of failure through the same checks: no work file, no result, source
// untouched, no history record.
TEST_F(VideoJob, FailedRunsLeaveNothing) {
  ScriptedFfmpeg ffmpeg;
  write(t / "in/clip.mp4", std::string(10000, 's'));
  using Mode = FakeFfmpeg::Mode;
  struct Case {
    const char* name;
    Mode mode;
    json options;
    // Only the start of the text is compared, so a row need not spell out everything FFmpeg may
    // add after it.
    std::string error_start;
  } cases[] = {
      {"fail", Mode::Fail, json::object(), "Conversion failed!"},
      {"nooutput", Mode::NoOutput, json::object(), "Video compression failed or was cancelled"},
      {"fail in place", Mode::Fail, {{"outputMode", "inplace"}}, "Conversion failed!"},
      {"stderr200", Mode::Stderr200, json::object(), "err 199\nerr 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg.set_mode(c.mode);
    auto r = flat(compress_video(nullptr, (t / "in/clip.mp4").string(), (t / "out").string(),
                                 read_compression_options(c.options)));
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text.rfind(c.error_start, 0), 0u) << r.error.text;
    // A run that wrote nothing has the same text as a cancelled one. Only the kind keeps the two
    // apart, and callers have to go by it.
    EXPECT_EQ(r.error.kind, ErrorKind::Failed) << "the same text without a cancel is no cancel";
    EXPECT_TRUE(tmp_files_in(t.path()).empty());
    EXPECT_FALSE(fs::exists(t / "out/clip.mp4")) << "no half-written file under the final name";
    // Matters most for the row in place, where the result would have taken this file's name.
    EXPECT_EQ(read_file(t / "in/clip.mp4").value(), std::string(10000, 's'));
    // The other rows are content with a matching start; here the whole text must match, so no
    // earlier line of the 200 may slip in.
    if (c.mode == Mode::Stderr200) {
      EXPECT_EQ(r.error.text, "err 199\nerr 200") << "FFmpeg's last two lines, its own last error line among them";
    }
  }
  EXPECT_TRUE(load_history().empty()) << "a failed job records nothing";
}

// Runs the transcoder alone, without a job around it, against a child that floods its output.
TEST_F(VideoJob, NoisyOutputOnStdoutFinishes) {
  ScriptedFfmpeg ffmpeg;
  ffmpeg.set_mode(FakeFfmpeg::Mode::Noisy);
  // The run gets its own thread so that this one can wait with a time limit.
  auto run = std::async(std::launch::async, [&] {
    // The cancel check answers false throughout, so the run can end only through the child.
    return run_ffmpeg_transcode(ffmpeg.program(), {"-i", "/dev/null", (t / "o.mp4").string()}, 2.0, {},
                                [] { return false; });
  });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "invalid UTF-8 and 1 MB on stdout do not hang the run";
  auto r = run.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0u);
}

// Cancels a running encode in three ways, one per round: the flag that reaches all jobs, a kill
// through the process slot, and the caller's own token.
TEST_F(VideoJob, CancelThroughTheFlagEndsTheGroupAndTheNextJobRuns) {
  ScriptedFfmpeg ffmpeg;
  write(t / "in/clip.mp4", std::string(10000, 's'));
  for (const char* via : {"flag", "slot", "batch"}) {
    SCOPED_TRACE(via);
    ffmpeg.set_mode(std::string(via) == "slot" ? FakeFfmpeg::Mode::Quiet : FakeFfmpeg::Mode::Hang);
    // Made anew each round, since a token that was cancelled once must not reach the next job. It
    // is declared before the future, whose destructor waits for the job, so the job's pointer to
    // it stays valid.
    CancelToken batch;
    VideoJobEnv env;
    env.cancel = &batch;
    auto job = std::async(std::launch::async, [&] {
      return flat(compress_video(nullptr, (t / "in/clip.mp4").string(), (t / "out").string(),
                                 read_compression_options(json::object()), std::nullopt, env));
    });
    // Wait until FFmpeg runs and has its own child.
    std::optional<pid_t> grandchild;
    // Both conditions are needed: the grandchild shows that there is a group to end, and the
    // filled slot gives the kill a target. 200 rounds of 25 ms allow about 5 seconds.
    for (int i = 0; i < 200 && !(grandchild && ffmpeg_process_slot().get()); ++i) {
      std::this_thread::sleep_for(25ms);
      grandchild = ffmpeg.grandchild();
    }
    ASSERT_TRUE(grandchild.has_value());
    ASSERT_TRUE(ffmpeg_process_slot().get().has_value()) << "the encode is in the slot";
    // The flag and the token tell the job to stop, whereas the slot kills the process behind its
    // back. That difference decides the error kind checked below.
    if (std::string(via) == "flag") video_jobs().cancel_all();
    else if (std::string(via) == "slot") ASSERT_TRUE(ffmpeg_process_slot().kill());
    else batch.cancel();
    ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    auto r = job.get();
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text, "Video compression failed or was cancelled");
    // A child killed from outside is a failed run; only a cancel makes a cancelled job.
    EXPECT_EQ(r.error.kind, std::string(via) == "slot" ? ErrorKind::Failed : ErrorKind::Cancelled);
    // The grandchild was never signalled by the test itself, so its end shows that the signal went
    // to the whole process group and not just to FFmpeg.
    EXPECT_TRUE(ended(*grandchild)) << "the whole group ended";
    EXPECT_FALSE(ffmpeg_process_slot().get().has_value()) << "the slot is empty again";
    EXPECT_TRUE(tmp_files_in(t.path()).empty());
    // Without this the next round would find the old pid at once and cancel before its own FFmpeg
    // is up.
    ffmpeg.forget_grandchild();
  }
  // A cancel while nothing runs answers true and touches no later job.
  auto answer = dispatch_sync(nullptr, "cancel_video_compression", json::object());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, json(true));
  // Naming a job that does not exist is no error either.
  EXPECT_TRUE(dispatch_sync(nullptr, "cancel_video_compression", {{"jobId", "job-1"}}).ok());
  ffmpeg.set_mode(FakeFfmpeg::Mode::Write);
  // Uses the same input and output as the cancelled rounds, so a cancel left standing or a slot
  // still filled would show here.
  auto next = flat(compress_video(nullptr, (t / "in/clip.mp4").string(), (t / "out").string(),
                                  read_compression_options(json::object())));
  ASSERT_FALSE(next.rejects_call) << next.error.text;
  EXPECT_TRUE(next.success) << next.error.text;
}

// Lets the encode succeed and the final step fail. The finished video must then survive as the
// work file, and the answer must point to it.
TEST_F(VideoJob, AFailedMoveReportsTheWorkFile) {
  ScriptedFfmpeg ffmpeg;
  write(t / "v/clip.mp4", std::string(10000, 's'));
  // Neither the rename nor the copy beside the target can be made.
  replace_ops().rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  // Fails only the opens that would create a file, as a full disk does. Others go through to the
  // real call, so reading still works and the copy fails at its target.
  replace_ops().open = [](const char* path, int flags, unsigned mode) {
    if (flags & O_CREAT) {
      errno = ENOSPC;
      return -1;
    }
    return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  };
  ::testing::internal::CaptureStderr();
  auto r = flat(
      compress_video(nullptr, (t / "v/clip.mp4").string(), "", read_compression_options({{"outputMode", "inplace"}})));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The replaced functions are shared by the whole process. They are put back before the first
  // ASSERT, which could otherwise leave the test with the broken ones in place.
  reset_replace_ops();
  ASSERT_FALSE(r.rejects_call) << r.error.text;
  // The encode itself worked, so the job counts as a success although the result could not take
  // the source's name.
  EXPECT_TRUE(r.success);
  EXPECT_NE(r.compressed_file_path.find("/v/.clip.qv-tmp-"), std::string::npos) << r.compressed_file_path;
  EXPECT_TRUE(fs::exists(r.compressed_file_path)) << "the work file stays where it is";
  EXPECT_EQ(read_file(t / "v/clip.mp4").value(), std::string(10000, 's')) << "the source is whole";
  // The page gets only the path, so the reason for the failed move goes to stderr, together with
  // the user's file.
  EXPECT_NE(err.find("[Quorvane Video] Failed file replacement for " + (t / "v/clip.mp4").string() + ": "),
            std::string::npos)
      << err;
}

// Sends the command by name with JSON arguments, as the page does, to check which mistakes reject
// the call and which come back as a result.
TEST_F(VideoJob, PageCommandsThroughTheBridge) {
  ScriptedFfmpeg ffmpeg;
  write(t / "in/clip.mp4", std::string(10000, 's'));
  // Null options are accepted and mean the defaults.
  auto ok = dispatch_sync(
      nullptr, "compress_video",
      {{"inputPath", (t / "in/clip.mp4").string()}, {"outputFolder", (t / "out").string()}, {"options", nullptr}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["success"], true);
  EXPECT_EQ((*ok)["compressedFilePath"], (t / "out/clip.mp4").string());
  // A required key that is absent rejects the call by name before the missing file is looked at.
  auto missing = dispatch_sync(nullptr, "compress_video", {{"inputPath", "/x.mp4"}, {"options", json::object()}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing required key outputFolder"), std::string::npos) << missing.error();
  // The number given as inputPath is what rejects this call: the next one passes the same odd
  // options value and is taken up.
  auto typed = dispatch_sync(nullptr, "compress_video", {{"inputPath", 5}, {"outputFolder", ""}, {"options", 1}});
  EXPECT_FALSE(typed.ok());
  auto gone = dispatch_sync(nullptr, "compress_video",
                            {{"inputPath", (t / "none.mp4").string()}, {"outputFolder", ""}, {"options", 1}});
  ASSERT_TRUE(gone.ok()) << "a missing file is a result, not a rejection";
  EXPECT_EQ((*gone)["success"], false);
}

// Covers the trim command: the single retry, default and given output paths, a failed cut, and
// options that reject the call.
TEST_F(VideoJob, TrimScriptedRetryAndErrors) {
  ScriptedFfmpeg ffmpeg;
  write(t / "v/clip.mov", std::string(5000, 's'));  // larger than the cut the stand-in writes
  ffmpeg.set_duration("00:00:30.00");
  ffmpeg.set_mode(FakeFfmpeg::Mode::FailOnce);
  // The cut runs from 12.5 to 20 seconds, a duration of 7.5. The file name holds whole seconds
  // with halves rounded up, so 12.5 appears as 13s.
  auto once = trim_video({{"inputPath", (t / "v/clip.mov").string()}, {"startTime", 12.5}, {"endTime", 20}});
  ASSERT_TRUE(once.ok()) << once.error();
  EXPECT_EQ(once->dump(), json({{"duration", 7.5},
                                {"outputPath", (t / "v/clip_trimmed_13s-20s.mov").string()},
                                {"outputSize", 4000},
                                {"success", true}})
                              .dump())
      << "a failed first run is repeated once";
  auto args = ffmpeg.args();
  // The exact count protects the fixed positions read below; an argument added to the command has
  // to be reflected in them.
  ASSERT_EQ(args.size(), 35u);
  // The start stands before "-i" at position 8, so FFmpeg seeks in the input instead of decoding
  // up to that point. Times are written with three decimals.
  EXPECT_EQ(args[3], "12.500");
  // The probe named no reader: FFmpeg chooses among the video readers only.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 8),
            (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-format_whitelist",
                                      std::string(allowed_readers(InputKind::Video))}));
  EXPECT_EQ(args[8], "-i");
  EXPECT_EQ(args[9], fs::canonical(t / "v/clip.mov").string());
  // After the input comes the length of the cut, 20 - 12.5 = 7.5, and not its end time.
  EXPECT_EQ(args[11], "7.500");

  // An empty outputPath means the default one; an older file there is replaced.
  ffmpeg.set_mode(FakeFfmpeg::Mode::Write);
  write(t / "v/clip_trimmed_1s-2s.mov", "older");
  auto again =
      trim_video({{"inputPath", (t / "v/clip.mov").string()}, {"startTime", 1}, {"endTime", 2}, {"outputPath", ""}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["outputPath"], (t / "v/clip_trimmed_1s-2s.mov").string());
  EXPECT_EQ(read_file(t / "v/clip_trimmed_1s-2s.mov").value(), std::string(4000, 'v'));

  ffmpeg.set_mode(FakeFfmpeg::Mode::Fail);
  // Start and end are left out, and the request still gets as far as FFmpeg.
  auto failed = trim_video({{"inputPath", (t / "v/clip.mov").string()}, {"outputPath", (t / "v/cut.mov").string()}});
  // A failed cut is an answer with success false, unlike the rejected options in the table below.
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->dump(), R"({"error":"Conversion failed!","success":false})") << "FFmpeg's reason";
  // The requested name stays free, as the cut was written to a work file first.
  EXPECT_FALSE(fs::exists(t / "v/cut.mov"));
  EXPECT_TRUE(tmp_files_in(t.path()).empty());

  struct Case {
    const char* name;
    json options;
    std::string error;
  } errors[] = {
      {"no inputPath", json::object(), "Missing inputPath"},
      {"a number", {{"inputPath", 5}}, "Missing inputPath"},
      {"not an object", json::array(), "Missing inputPath"},
      {"missing file",
       {{"inputPath", (t / "none.mov").string()}},
       "Video file \"" + (t / "none.mov").string() + "\" does not exist"},
  };
  for (const auto& c : errors) {
    // The bridge expects the trim's settings under one "options" key. The errors come back as the
    // plain text of the rejection.
    auto r = dispatch_sync(nullptr, "trim_video", {{"options", c.options}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  FakeFfmpeg::uninstall();
  // An empty object would otherwise be answered with "Missing inputPath", so the text shows which
  // check comes first.
  auto none = trim_video(json::object());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("FFmpeg"), std::string::npos) << "FFmpeg is asked for before the options";
}

// Calls the engine's trim directly, with the path of FFmpeg set in the job.
TEST_F(VideoJob, TheEngineTrimRunsTheFfmpegItIsHanded) {
  ScriptedFfmpeg ffmpeg;
  write(t / "v/clip.mov", std::string(5000, 's'));
  FakeFfmpeg::uninstall();  // nothing to be found: the probe and the cut run what the job is handed
  TrimJobInput job;
  job.ffmpeg = ffmpeg.program();
  job.input_path = (t / "v/clip.mov").string();
  // Both ends lie on half seconds: 0.5 and 1.5 become 1s and 2s in the name, while the duration
  // stays exact at 1.0.
  job.start = 0.5;
  job.end = 1.5;
  auto r = trim_call_answer(trim_video_file(job));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), json({{"duration", 1.0},
                             {"outputPath", (t / "v/clip_trimmed_1s-2s.mov").string()},
                             {"outputSize", 4000},
                             {"success", true}})
                           .dump());
  const auto calls = ffmpeg.calls();
  // Has to hold before calls[0] and calls[1] are read.
  ASSERT_EQ(calls.size(), 2u) << "the probe, then the cut";
  EXPECT_EQ(calls[0].size(), 7u) << "the input held to the video readers";
  EXPECT_EQ(calls[1][3], "0.500");
  EXPECT_TRUE(tmp_files_in(t.path()).empty());
}

// A cut answers in the video job's two levels: a failed cut is an outcome with its error, a trim
// that cannot be taken up a rejection. A failed cut's work file goes, and the process no longer
// counts it among its own.
TEST_F(VideoJob, TheEngineTrimAnswersACutsErrorApartFromARejection) {
  ScriptedFfmpeg ffmpeg;
  write(t / "v/clip.mov", std::string(5000, 's'));
  FakeFfmpeg::uninstall();
  TrimJobInput job;
  job.ffmpeg = ffmpeg.program();
  job.input_path = (t / "v/clip.mov").string();
  // Only the end is set; the start keeps the job's default.
  job.end = 1;
  job.output_path = (t / "v/cut.mov").string();
  ffmpeg.set_mode(FakeFfmpeg::Mode::Fail);
  // The result has two layers. The outer one says whether the trim was taken up, the inner one how
  // the cut went, so failed->ok() is a different question from failed.ok().
  const auto failed = trim_video_file(job);
  ASSERT_TRUE(failed.ok()) << "a failed cut is not a rejection: " << failed.error();
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error(), "Conversion failed!");
  EXPECT_EQ(failed->error_kind(), ErrorKind::Failed);
  EXPECT_EQ(trim_call_answer(failed)->dump(), R"({"error":"Conversion failed!","success":false})");
  // The job does not report the name of its work file, so it is taken from the last argument
  // FFmpeg was given.
  const fs::path work = ffmpeg.args().back();
  EXPECT_NE(work.filename().string().find(".qv-tmp-"), std::string::npos) << work;
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(is_noted_work_file(work)) << "the removed work file is forgotten";
  EXPECT_FALSE(fs::exists(t / "v/cut.mov"));

  // The same job with only the input changed, so the missing file alone accounts for the
  // rejection.
  job.input_path = (t / "v/none.mov").string();
  const auto rejected = trim_video_file(job);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "Video file \"" + job.input_path + "\" does not exist");
  // The conversion for the page passes a rejection's text on unchanged.
  EXPECT_EQ(trim_call_answer(rejected).error(), rejected.error());
}

TEST_F(VideoJob, AnOutputThatDoesNotDecodeIsNeverDelivered) {
  // FFmpeg exits 0 having written H.265 into AVI without a codec tag: made here with the real
  // FFmpeg, handed over by the stand-in, and read back by the real FFmpeg.
  set_ffmpeg_env_override(std::nullopt);
  // Needs a real FFmpeg, both to make the unplayable file and to read it back, so the test is
  // skipped on a machine without one.
  auto real = find_ffmpeg();
  if (!real) GTEST_SKIP() << "no FFmpeg on this machine";
  const fs::path untagged = t / "untagged.avi";
  // Three frames, 0.3 seconds at 10 per second, keep this quick. The build must have libx265, or
  // the ASSERT below ends the test.
  auto made =
      run_process({real->string(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=0.3",
                   "-c:v", "libx265", "-pix_fmt", "yuv420p", untagged.string()});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  ScriptedFfmpeg ffmpeg;
  ffmpeg.check_with(*real);
  ffmpeg.set_result(read_file(untagged).value());
  write(t / "in/clip.mkv", std::string(100000, 's'));
  // Both modes must refuse the file. In place the stakes are higher, since delivering it would
  // overwrite the source.
  for (const char* mode : {"folder", "inplace"}) {
    SCOPED_TRACE(mode);
    json options = {{"videoCodec", "h265"}};
    if (std::string(mode) == "inplace") options["outputMode"] = "inplace";
    auto r = flat(
        compress_video(nullptr, (t / "in/clip.mkv").string(), (t / "out").string(), read_compression_options(options)));
    ASSERT_FALSE(r.rejects_call) << r.error.text;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.text.rfind("FFmpeg wrote no playable MKV file for \"clip.mkv\": ", 0), 0u) << r.error.text;
    // FFmpeg may give several lines of reasons; the message must stay on one.
    EXPECT_EQ(r.error.text.find('\n'), std::string::npos) << r.error.text;
    EXPECT_EQ(read_file(t / "in/clip.mkv").value(), std::string(100000, 's')) << "the source stays";
    EXPECT_FALSE(fs::exists(t / "out/clip.mkv"));
    EXPECT_TRUE(tmp_files_in(t.path()).empty()) << "the work file is removed";
  }
  // Neither mode may leave a record, as no video was delivered.
  EXPECT_TRUE(load_history().empty());
}
