// Providing FFmpeg: the search first, else one checked download from a
// loopback server, installed executable in the per-user FFmpeg folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands/video/check_ffmpeg.h"
#include "commands/video/ffmpeg_download.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "engine/ffmpeg/locator.h"
#include "unit/support/fake_app.h"
#include "unit/support/files.h"
#include "unit/support/http_server.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using namespace qv::testing;
using Reply = LoopbackHttpServer::Reply;
using namespace std::chrono_literals;

namespace {

// Runs ensure_ffmpeg and download_ffmpeg against a loopback server and checks the answers,
// progress events, request counts and files left behind. Both search first, then try the download
// up to three times, check its digest and install it below the home folder. They part when the
// attempts run out: download_ffmpeg returns an ok result with success false, ensure_ffmpeg an
// error. The fixture limits the search to a temporary home and replaces the retry sleep with one
// that records the pauses.
const std::string kProgram = "#!/bin/sh\necho stand-in ffmpeg\n";

// Two lowercase digits are written per byte, so 0x0a becomes "0a" and the text keeps its full
// length. The buffer b holds those two digits and the closing null.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// The counts are not real sizes: the tests expect 0 of 0 at 50 percent and 1 of 1 at 100, though
// the served program is 31 bytes long. As percent is a double, it prints as 50.0.
json download_progress(double percent, int done, int total) {
  return json{{"bytesDownloaded", done}, {"percent", percent}, {"totalBytes", total}};
}

std::vector<json> progress_events(FakeApp& app) {
  std::vector<json> out;
  for (auto& [name, payload] : app.events_named("ffmpeg-download-progress")) out.push_back(payload);
  return out;
}

class FfmpegDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a proxy configured on the machine from standing between the client and the loopback
    // server.
    setenv("no_proxy", "*", 1);
    use_home(t / "home");
  }
  // The override is set outside the fixture object and would outlast it, so it is cleared after
  // each test.
  void TearDown() override { set_ffmpeg_env_override(std::nullopt); }

  // Only this home's folders are searched; nothing of the machine.
  void use_home(const fs::path& home, std::vector<fs::path> fixed = {}) {
    FfmpegEnv env;
    env.home = home;
    env.fixed = std::move(fixed);
    set_ffmpeg_env_override(env);
    // Moves together with the home, so after another use_home call the checks look in the folder
    // that the next install will use.
    bin = home / ".quorvane/bin";
  }

  FfmpegDownloadSettings settings(const LoopbackHttpServer& server, const std::string& path = "/ffmpeg") {
    FfmpegDownloadSettings s;
    s.url = server.url(path);
    // The expected digest is that of kProgram whatever the path serves, so a server that sends
    // other bytes makes the attempt fail.
    s.sha256 = sha256_hex(kProgram);
    s.connect_timeout = 2s;
    s.total_timeout = 5s;
    s.retry_base = 7ms;
    // Records the pause and returns at once, so retries cost no time and their lengths can be
    // compared exactly.
    s.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    return s;
  }

  TempDir t;
  fs::path bin;
  FakeApp app;
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace

TEST_F(FfmpegDownload, PresentProgramIsAnsweredWithoutAnyRequest) {
  write(t / "sys/ffmpeg", kProgram);
  ::chmod((t / "sys/ffmpeg").c_str(), 0755);
  // Puts the program outside the home, where it can be found only through the fixed list.
  use_home(t / "home", {t / "sys/ffmpeg"});
  LoopbackHttpServer server([](const std::string&, int) { return Reply{200, kProgram}; });

  auto path = ensure_ffmpeg(&app, settings(server));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, t / "sys/ffmpeg");
  EXPECT_TRUE(progress_events(app).empty()) << "the first search sends nothing";

  // For the same find the command sends the closing 100 percent event, without the 50 that goes
  // with a download.
  auto answer = download_ffmpeg(&app, settings(server));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (json{{"path", (t / "sys/ffmpeg").string()}, {"success", true}}));
  EXPECT_EQ(progress_events(app), std::vector<json>{download_progress(100.0, 1, 1)});
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(fs::exists(t / "home")) << "no folder is made";
}

TEST_F(FfmpegDownload, NoAddressInTheBuildMeansNoRequest) {
  LoopbackHttpServer server([](const std::string&, int) { return Reply{200, kProgram}; });
  FfmpegDownloadSettings s = settings(server);
  // With an empty address both functions return the same plain error. It is not the success false
  // answer of a download that ran out of attempts.
  s.url.clear();
  auto answer = download_ffmpeg(&app, s);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("FFmpeg"), std::string::npos);
  auto path = ensure_ffmpeg(&app, s);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), answer.error());
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(progress_events(app).empty());
}

// Every attempt fails: three requests, pauses of base and twice base, no event, nothing installed.
TEST_F(FfmpegDownload, FailedAttemptsTable) {
  // Drops the leading "/r/" and reads the rest as the number of redirects still to come, so
  // "/r/11" gives 11. A path without a number there would make stoi throw.
  auto hops = [](const std::string& path) { return std::stoi(path.substr(3)); };
  struct Case {
    const char* name;
    std::function<Reply(const std::string&)> reply;
    std::string path;
    std::string error;  // exact, or the start when `prefix`
    bool prefix;
    // Redirect hops count as requests too, so a single attempt may cost more than one.
    int requests_per_attempt;
    std::chrono::milliseconds total_timeout;
  } cases[] = {
      {"404",
       [](auto&) {
         return Reply{404, "missing"};
       },
       "/ffmpeg", "HTTP error: 404 Not Found", false, 1, 5s},
      {"204", [](auto&) { return Reply{204}; }, "/ffmpeg", "Downloaded empty binary", false, 1, 5s},
      {"empty 200", [](auto&) { return Reply{200}; }, "/ffmpeg", "Downloaded empty binary", false, 1, 5s},
      {"599",
       [](auto&) {
         return Reply{599, "x"};
       },
       "/ffmpeg", "HTTP error: 599 <unknown status code>", false, 1, 5s},
      {"digest",
       [](auto&) {
         // The status is good and the body is not empty, so the digest is what rejects this reply.
         // An empty body would fail the digest as well; its separate message shows that emptiness
         // is checked earlier.
         return Reply{200, kProgram + "tampered"};
       },
       "/ffmpeg", "The downloaded FFmpeg does not match its expected SHA-256 digest", false, 1, 5s},
      {"11 redirects",
       [&](const std::string& p) {
         int n = hops(p);
         // Starting at /r/11, ten redirects are followed and lead to /r/1, which is the eleventh
         // request. Its answer would be the eleventh redirect and is refused, so /r/0 with the
         // program is not reached.
         return n == 0 ? Reply{200, kProgram} : Reply{302, "", {{"Location", "/r/" + std::to_string(n - 1)}}};
       },
       "/r/11", "Download error: ", true, 11, 5s},
      {"silent server",
       [](auto&) {
         Reply r;
         r.silent = true;
         return r;
       },
       "/ffmpeg", "Download error: ", true, 1, 300ms},
      {"stalled body",
       [](auto&) {
         Reply r{200, kProgram};
         // Ten of the 31 bytes arrive before the stall, so the time limit strikes while the body
         // is being read. The error then names the stream, not the download as it does for the
         // silent server.
         r.stall_after = 10;
         return r;
       },
       "/ffmpeg", "Failed to read stream: ", true, 1, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture and would otherwise still hold the previous case's pauses.
    pauses.clear();
    FakeApp events;
    LoopbackHttpServer server([&](const std::string& p, int) { return c.reply(p); });
    FfmpegDownloadSettings s = settings(server, c.path);
    s.total_timeout = c.total_timeout;
    auto answer = download_ffmpeg(&events, s);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["success"], false);
    const std::string error = (*answer)["error"];
    const std::string expected = "FFmpeg download failed after retries: " + c.error;
    if (c.prefix) EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    else EXPECT_EQ(error, expected);
    // A retry starts again from the first address, so the redirect case makes 3 * 11 = 33
    // requests.
    EXPECT_EQ(server.requests(), 3 * c.requests_per_attempt);
    // The pause doubles after the second failure, and none follows the third, since no attempt
    // comes after it.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{7ms, 14ms}));
    EXPECT_TRUE(progress_events(events).empty());
    EXPECT_EQ(names_in(bin), std::vector<std::string>{}) << "nothing is written";

    // Runs three attempts of its own, here with no app to send events to, and puts its own
    // sentence in front of the text that the command reported.
    auto path = ensure_ffmpeg(nullptr, s);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().rfind("FFmpeg video engine not available. Auto-download failed: " + expected, 0), 0u)
        << path.error();
  }
}

TEST_F(FfmpegDownload, RetryAfter503InstallsAnExecutableThatTheSearchFinds) {
  LoopbackHttpServer server([](const std::string&, int n) {
    // Requests are counted from 1, so the first attempt meets the 503 and the second gets the
    // program.
    return n == 1 ? Reply{503, "busy"} : Reply{200, kProgram};
  });
  auto answer = download_ffmpeg(&app, settings(server));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (json{{"path", (bin / "ffmpeg").string()}, {"success", true}}));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{7ms});
  // The failed first attempt leaves no event. The 50 is sent once a body has passed its checks,
  // and the 100 once the program is installed.
  EXPECT_EQ(progress_events(app), (std::vector<json>{download_progress(50.0, 0, 0), download_progress(100.0, 1, 1)}));
  EXPECT_EQ(json(download_progress(50.0, 0, 0)).dump(), R"({"bytesDownloaded":0,"percent":50.0,"totalBytes":0})");

  EXPECT_EQ(names_in(bin), std::vector<std::string>{"ffmpeg"}) << "no work file is left";
  EXPECT_EQ(read_file(bin / "ffmpeg"), kProgram);
  struct stat st {};
  ASSERT_EQ(::stat((bin / "ffmpeg").c_str(), &st), 0);
  // The mask removes the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The served program is a real shell script, so running it shows that the installed file is
  // complete and executable.
  auto ran = run_process({(bin / "ffmpeg").string()});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, "stand-in ffmpeg\n");

  // The status command finds the new file through the same overridden search, with nothing passed
  // to it from the download.
  auto status = cmd::check_ffmpeg(CommandRequest{});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (json{{"available", true}, {"path", (bin / "ffmpeg").string()}}));
  // Once installed, later calls are answered by the search alone.
  auto again = ensure_ffmpeg(&app, settings(server));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, bin / "ffmpeg");
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(FfmpegDownload, RedirectChainOfTenIsFollowed) {
  LoopbackHttpServer server([](const std::string& p, int) {
    int n = std::stoi(p.substr(3));
    return n == 0 ? Reply{200, kProgram} : Reply{301, "", {{"Location", "/r/" + std::to_string(n - 1)}}};
  });
  auto path = ensure_ffmpeg(nullptr, settings(server, "/r/10"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, bin / "ffmpeg");
  // Ten redirects and the final reply make eleven requests within one attempt, hence no pause.
  // Together with the eleven-redirect case above, this fixes the limit at ten.
  EXPECT_EQ(server.requests(), 11);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(FfmpegDownload, TwoCallersAtOnceSendOneRequest) {
  LoopbackHttpServer server([](const std::string&, int) {
    Reply r{200, kProgram};
    r.delay = 300ms;  // the second caller waits at the lock meanwhile
    return r;
  });
  FakeApp first, second;
  // Both start as errors, so an ok result below proves that the thread stored its answer.
  Result<fs::path> a = make_error(""), b = make_error("");
  auto s = settings(server);
  std::thread ta([&] { a = ensure_ffmpeg(&first, s); });
  std::thread tb([&] { b = ensure_ffmpeg(&second, s); });
  // The results and events are written by the threads, so both must have ended before anything is
  // read.
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, bin / "ffmpeg");
  EXPECT_EQ(*b, bin / "ffmpeg");
  EXPECT_EQ(server.requests(), 1);
  // One caller downloaded (50, 100); the other found it under the lock (100).
  auto all = progress_events(first);
  // Either thread may take the lock first, so the events are merged and counted without asking
  // which caller downloaded.
  for (auto& e : progress_events(second)) all.push_back(e);
  EXPECT_EQ(std::count(all.begin(), all.end(), download_progress(50.0, 0, 0)), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), download_progress(100.0, 1, 1)), 2);
}

TEST_F(FfmpegDownload, UncreatableFolderAndBlockedRenameAnswerTheFileSystemsError) {
  LoopbackHttpServer server([](const std::string&, int) { return Reply{200, kProgram}; });
  // The home is a file: the folder cannot be made, and the write then fails.
  write(t / "not-a-folder", "x");
  use_home(t / "not-a-folder");
  auto answer = download_ffmpeg(&app, settings(server));
  ASSERT_FALSE(answer.ok());
  // A path that runs through a regular file gives ENOTDIR, and the caller receives that system
  // text without the retry wording.
  EXPECT_EQ(answer.error(), os_error_text(ENOTDIR));
  EXPECT_EQ(progress_events(app), std::vector<json>{download_progress(50.0, 0, 0)});
  // The download itself succeeded, and a failure to store it is not retried. The 50 percent event
  // therefore stands without a 100.
  EXPECT_EQ(server.requests(), 1);

  // A folder where the program belongs: the rename fails and is reported, never success.
  FakeApp events;
  use_home(t / "home");
  // Writing the inner file turns bin/ffmpeg into a folder that is not empty. The search does not
  // accept a folder as the program, so the download goes ahead and fails at the rename.
  write(bin / "ffmpeg/keep", "x");
  auto blocked = download_ffmpeg(&events, settings(server));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), os_error_text(EISDIR));
  EXPECT_EQ(progress_events(events), std::vector<json>{download_progress(50.0, 0, 0)});
  EXPECT_EQ(names_in(bin), std::vector<std::string>{"ffmpeg"}) << "the work file is removed";
  // The folder that was in the way keeps its content; the install does not clear it to make room.
  EXPECT_EQ(names_in(bin / "ffmpeg"), std::vector<std::string>{"keep"});
  auto path = ensure_ffmpeg(nullptr, settings(server));
  ASSERT_FALSE(path.ok());
  // File system errors pass through ensure_ffmpeg unchanged, without the "Auto-download failed"
  // sentence that it adds when the attempts run out.
  EXPECT_EQ(path.error(), os_error_text(EISDIR));
}
