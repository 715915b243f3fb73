// Ending the program in the middle of work: an orderly stop (Quit, SIGTERM) of the desktop
// keeps the history record of every output that took its name and leaves no work file; the
// tool server removes its work file at SIGTERM, and after a SIGKILL its next start does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "commands/clipboard/clipboard_compress.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "startup/startup.h"
#include "unit/codecs_test_util.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/lavfi_clip.h"
#include "unit/support/pdf_fixtures.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wait.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;
using testing::write;

using qv::testing::self_exe;

std::vector<std::string> work_file_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (is_work_file_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

std::set<std::string> outputs_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (!is_work_file_name(e.path().filename().string())) out.insert(e.path().string());
  return out;
}

// ---------------------------------------------------------------- the desktop's stop during a burst

// Run by the test below in a process of its own: a watcher gets a burst of photos moved in at
// once, and the stop that Quit and SIGTERM make comes once `QV_STOP_AFTER` outputs are in place.
TEST(OrderlyStopChild, WatcherBurst) {
  const char* in = std::getenv("QV_STOP_IN");
  if (!in) GTEST_SKIP() << "only as the stopped process of the test below";
  const fs::path staged = std::getenv("QV_STOP_STAGED"), out = std::getenv("QV_STOP_OUT");
  const std::size_t after = std::stoul(std::getenv("QV_STOP_AFTER"));
  // The inherited HOME comes first in the environment: this one replaces it.
  ::setenv("HOME", std::getenv("QV_STOP_HOME"), 1);
  testing::FakeApp app;
  start_watcher(&app,
                json{{"id", "w"}, {"folderPath", in}, {"outputMode", "custom"}, {"customOutputPath", out.string()}});
  for (auto& e : fs::directory_iterator(staged)) fs::rename(e.path(), fs::path(in) / e.path().filename());
  ASSERT_TRUE(wait_until([&] { return outputs_in(out).size() >= after; }, std::chrono::seconds(120)));
  bounded_shutdown(std::chrono::milliseconds(2000));
  // As the desktop program does after its stop.
  std::fflush(stdout);
  ::_exit(0);
}

TEST(OrderlyStop, EveryOutputOfAStoppedWatcherBurstHasItsRecordAndNoWorkFileStays) {
  const std::string photo = testing::jpeg_bytes(testing::noisy_pixels(1200, 900, 3, 5, 30), 1200, 900, 3, 97);
  for (std::size_t after : {1u, 6u, 16u}) {
    SCOPED_TRACE("stopped after " + std::to_string(after) + " outputs");
    TempDir t;
    const fs::path in = t / "in", staged = t / "staged", out = t / "out", home = t / "home";
    for (const auto& d : {in, staged, out, home}) fs::create_directories(d);
    for (int i = 0; i < 40; ++i) write(staged / ("q_" + std::to_string(i) + ".jpg"), photo);
    ProcessOptions po;
    po.extra_env = {"QV_STOP_IN=" + in.string(), "QV_STOP_STAGED=" + staged.string(), "QV_STOP_OUT=" + out.string(),
                    "QV_STOP_AFTER=" + std::to_string(after), "QV_STOP_HOME=" + home.string()};
    auto child = run_process({self_exe(), "--gtest_filter=OrderlyStopChild.WatcherBurst"}, po);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child->success()) << child->out << child->err;

    std::set<std::string> recorded;
    const json batches = json::parse(read_file(home / ".quorvane-history.json").value_or("[]"), nullptr, false);
    ASSERT_TRUE(batches.is_array());
    for (const auto& batch : batches)
      for (const auto& f : batch.value("files", json::array()))
        if (f.is_object() && f.value("success", false)) recorded.insert(f.value("compressedFilePath", ""));
    const auto outputs = outputs_in(out);
    EXPECT_GE(outputs.size(), after);
    for (const auto& o : outputs) EXPECT_TRUE(recorded.count(o)) << o << " has no history record";
    EXPECT_EQ(work_file_names_in(out), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- the tool server ended during a video

// The tool server with its standard input on a pipe; `requests` written to it, which stays open.
// With `unread_output` its standard output is a pipe that nothing reads (as a client that
// stopped reading), else /dev/null.
struct ToolServer {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  ToolServer(const fs::path& home, const std::string& requests, bool unread_output = false) {
    int fds[2], outs[2];
    if (::pipe(fds) != 0 || ::pipe(outs) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(unread_output ? outs[1] : null, 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::close(outs[0]);
      ::close(outs[1]);
      ::setenv("HOME", home.c_str(), 1);
      const std::string program = std::string(QV_BINARY_DIR) + "/quorvane";
      ::execl(program.c_str(), program.c_str(), "--mcp-server", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    ::close(outs[1]);
    in = fds[1];
    out = outs[0];
    if (!requests.empty()) (void)write_all(in, requests);
  }
  ~ToolServer() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The wait status, once it has ended (within two minutes).
  std::optional<int> wait_end() {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120)))
      return std::nullopt;
    pid = -1;
    return status;
  }
};

std::string compress_request(const fs::path& clip, const fs::path& out) {
  json args = {{"filePath", clip.string()}, {"outputPath", out.string()}};
  json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "compress_media"}, {"arguments", args}}}};
  return call.dump() + "\n";
}

TEST(OrderlyStop, TheToolServerRemovesItsVideoWorkFileAtSigtermAndItsNextStartAfterSigkill) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) GTEST_SKIP() << "no FFmpeg";
  TempDir t;
  const fs::path clip = t / "vpc.mp4", home = t / "home";
  fs::create_directories(home);
  auto made =
      testing::make_lavfi_clip(*ffmpeg, clip, {"-c:v", "libx264", "-preset", "ultrafast"}, "40", "1280x720", 30);
  ASSERT_TRUE(made.ok() && made->success());

  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const fs::path out = t / (sig == SIGTERM ? "out-term" : "out-kill");
    fs::create_directories(out);
    std::optional<int> status;
    {
      ToolServer server(home, compress_request(clip, out));
      ASSERT_GT(server.pid, 0);
      // The job is under way once its work file is there.
      ASSERT_TRUE(wait_until([&] { return !work_file_names_in(out).empty(); }, std::chrono::seconds(120)));
      ASSERT_TRUE(outputs_in(out).empty()) << "the clip was done before the signal";
      ::kill(server.pid, sig);
      status = server.wait_end();
    }
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(work_file_names_in(out), std::vector<std::string>{});
      continue;
    }
    // SIGKILL leaves it; the next start removes it, with no job in that folder.
    ASSERT_EQ(work_file_names_in(out).size(), 1u);
    ToolServer next(home, "");
    EXPECT_TRUE(wait_until([&] { return work_file_names_in(out).empty(); }, std::chrono::seconds(60)))
        << "the next start left " << work_file_names_in(out)[0];
    ::close(next.in);
    next.in = -1;
    auto ended = next.wait_end();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  }
}

// ---------------------------------------------------------------- the end of input

TEST(OrderlyStop, TheToolServerEndsWhenItsInputClosesAfterAHugeRequest) {
  TempDir t;
  fs::create_directories(t / "home");
  // A 50 MB path: the answer quotes a bounded part of it, so it fits what the pipe holds
  // while the client reads nothing, and the server is free to see the end of its input.
  const std::string path = "/" + std::string(50u << 20, 'a') + "/photo.jpg";
  json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "get_media_info"}, {"arguments", {{"filePath", path}}}}}};
  ToolServer server(t / "home", call.dump() + "\n", true);
  ASSERT_GT(server.pid, 0);
  ::close(server.in);
  server.in = -1;
  auto ended = server.wait_end();
  ASSERT_TRUE(ended.has_value()) << "the server did not end after its input closed";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  std::string answer(1 << 16, '\0');
  const ssize_t n = ::read(server.out, answer.data(), answer.size());
  ASSERT_GT(n, 0);
  answer.resize(static_cast<std::size_t>(n));
  EXPECT_LT(answer.size(), 4096u);
  EXPECT_NE(answer.find("File does not exist: \\\"/aaa"), std::string::npos) << answer.substr(0, 200);
  EXPECT_NE(answer.find("aaa/photo.jpg\\\""), std::string::npos) << answer.substr(0, 200);
}

// ---------------------------------------------------------------- the desktop's stop during a clipboard run

// A desktop that is ending: putting the image back on the clipboard waits for a main loop that
// no longer runs.
class EndingDesktop : public testing::FakeApp {
 public:
  std::atomic<bool> writing{false};
  Status clipboard_write_image(RgbaImage8) override {
    writing = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

// Run by the test below in a process of its own: the stop comes once the clipboard's output
// file is in place, while the run waits on the desktop.
TEST(OrderlyStopChild, ClipboardRun) {
  const char* out = std::getenv("QV_CLIP_OUT");
  if (!out) GTEST_SKIP() << "only as the stopped process of the test below";
  ::setenv("HOME", std::getenv("QV_STOP_HOME"), 1);
  static EndingDesktop app;
  RgbaImage8 image;
  image.width = 64;
  image.height = 48;
  image.pixels = testing::noisy_pixels(64, 48, 4, 2);
  app.clipboard = std::move(image);
  std::thread([out] {
    (void)compress_clipboard_image(app, read_compression_options({{"outputFolder", out}, {"outputFormat", "jpeg"}}));
  }).detach();
  ASSERT_TRUE(wait_until([&] { return app.writing.load() && outputs_in(out).size() == 1; }, std::chrono::seconds(60)));
  bounded_shutdown(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  ::_exit(0);
}

TEST(OrderlyStop, TheClipboardsOutputHasItsRecordAfterAStop) {
  TempDir t;
  const fs::path out = t / "out", home = t / "home";
  fs::create_directories(home);
  ProcessOptions po;
  po.extra_env = {"QV_CLIP_OUT=" + out.string(), "QV_STOP_HOME=" + home.string()};
  auto child = run_process({self_exe(), "--gtest_filter=OrderlyStopChild.ClipboardRun"}, po);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->success()) << child->out << child->err;
  const auto outputs = outputs_in(out);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(work_file_names_in(out), std::vector<std::string>{});
  const json batches = json::parse(read_file(home / ".quorvane-history.json").value_or("[]"), nullptr, false);
  ASSERT_TRUE(batches.is_array());
  ASSERT_EQ(batches.size(), 1u) << batches.dump();
  EXPECT_EQ(batches[0]["files"][0]["compressedPath"], fs::path(*outputs.begin()).filename().string());
  EXPECT_EQ(batches[0]["fileCount"], 1);
}

}  // namespace
}  // namespace qv
