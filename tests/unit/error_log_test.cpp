// The error log: what a line holds (completed, with secrets and file names
// replaced), the upload against the loopback stand-in, and uploads racing with
// appends from another process.
#include "commands/system/error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "commands/auth/user_info.h"
#include "commands/history/history_store.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "core/version.h"
#include "unit/support/account_stub.h"
#include "unit/support/files.h"
#include "unit/support/https_stub.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::AccountStubTest;
using testing::HttpsStub;
using testing::kStubApiKey;
using testing::RecordedRequest;
using testing::ScopedHome;
using testing::StubReply;
using testing::TempDir;

TEST(ErrorLogEntry, MissingMembersAreAdded) {
  unsetenv("SNAP");
  const json os = build_os_info();
  EXPECT_EQ(complete_error_entry({{"message", "m"}}, 1234).dump(), R"({"appVersion":")" + std::string(kAppVersion) +
                                                                       R"(","message":"m","osInfo":)" + os.dump() +
                                                                       R"(,"platform":"Windows","timestamp":"1234"})");
  const json own = {{"timestamp", nullptr}, {"osInfo", 1}, {"appVersion", "x"}, {"platform", "p"}};
  EXPECT_EQ(complete_error_entry(own, 5), own);
  EXPECT_EQ(complete_error_entry(json("text"), 5), json("text"));
  EXPECT_EQ(complete_error_entry(json::array(), 5), json::array());
  EXPECT_EQ(complete_error_entry(json::object(), 0)["timestamp"], "0");
}

TEST(ErrorLogEntry, SecretMembers) {
  for (const char* k :
       {"accessToken", "refresh_token", "TOKEN", "password", "userPassword", "passwd", "pwd", "otp", "otpCode", "code",
        "verification-code", "authorization", "Authorization", "apiKey", "api_key", "clientSecret"})
    EXPECT_TRUE(is_secret_member_name(k)) << k;
  for (const char* k : {"message", "stack", "type", "context", "footprint", "codec", "encode", "barcodes", "author",
                        "lineno", "origin", "filename"})
    EXPECT_FALSE(is_secret_member_name(k)) << k;
}

TEST(ErrorLogEntry, PathsAndFileNamesInTexts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Path does not exist: /home/ann/Pictures/cat.png", "Path does not exist: <path>"},
      {"Failed to delete /home/ann/My Photos/a b.jpg: No such file", "Failed to delete <path>: No such file"},
      {"Input file is empty: holiday.JPG", "Input file is empty: <file>"},
      {"at f (/home/ann/app.js:1:2)\nnext line", "at f (<path>)\nnext line"},
      {"open 'media://localhost/home/ann/v.mp4' failed", "open '<path>' failed"},
      {"GET http://127.0.0.1:4242/tok3n/home/ann/v.mp4 404", "GET <path>"},
      {"file:///tmp/x.pdf", "<path>"},
      {"see ~/Videos/clip.mov, then retry", "see <path>, then retry"},
      {"copy C:\\Users\\ann\\a.png", "copy <path>"},
      {"error:/var/tmp/x", "error:<path>"},
      {"[\"/a/b\", \"/c\"]", "[\"<path>\", \"<path>\"]"},
      {"a / b and/or c", "a / b and/or c"},
      {"at render (app://localhost/assets/index-4f2a.js:12:34)",
       "at render (app://localhost/assets/index-4f2a.js:12:34)"},
      {"see https://example.com/help/a.png", "see https://example.com/help/a.png"},
      {"Quality 0.5 too low; version 3.9.9", "Quality 0.5 too low; version 3.9.9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_paths(c.in), c.out) << c.in;
}

TEST(ErrorLogEntry, RedactedAtEveryDepth) {
  const json in = {{"type", "t"},
                   {"message", "Failed: /home/ann/a.png"},
                   {"context", {{"accessToken", {{"nested", "x"}}}, {"list", {"ok", "cat.webp"}}, {"n", 3}}},
                   {"code", 123456}};
  EXPECT_EQ(redact_error_entry(in).dump(),
            R"({"code":"[redacted]","context":{"accessToken":"[redacted]","list":["ok","<file>"],"n":3},)"
            R"("message":"Failed: <path>","type":"t"})");
  EXPECT_EQ(redact_error_entry(json("see /etc/passwd")), json("see <path>"));
}

TEST(ErrorLogEntry, Tags) {
  json entries = {{{"email", "own@example.com"}}, "text", {{"userId", nullptr}}};
  EXPECT_EQ(tag_error_entries_with_user(entries, "e@x", "u").dump(),
            R"([{"email":"own@example.com","userEmail":"e@x","userId":"u"},"text",)"
            R"({"email":"e@x","userEmail":"e@x","userId":null}])");
}

class ErrorLog : public AccountStubTest {
 protected:
  fs::path log() const { return home / ".quorvane-errors.log"; }
  std::string log_text() const { return read_file(log()).value_or("<missing>"); }
  // The logs arrays the stand-in received.
  std::vector<json> uploads() {
    std::vector<json> out;
    for (const auto& r : stub.requests()) {
      SCOPED_TRACE(r.body);
      EXPECT_EQ(r.method + " " + r.path, "POST /api/desktop/logs");
      EXPECT_EQ(r.values("x-desktop-api-key"), std::vector<std::string>{kStubApiKey});
      EXPECT_EQ(r.values("x-desktop-platform"), std::vector<std::string>{"Windows"});
      EXPECT_EQ(r.values("x-app-version"), std::vector<std::string>{kAppVersion});
      EXPECT_TRUE(r.values("Authorization").empty());
      json body = json::parse(r.body);
      EXPECT_EQ(body.size(), 1u);
      out.push_back(body["logs"]);
    }
    return out;
  }

  AccountService none{"", kStubApiKey, std::nullopt};
};

TEST_F(ErrorLog, LineWrittenAndFileIsPrivate) {
  auto r = dispatch_sync(nullptr, "log_error",
                         {{"errorData", {{"message", "Failed to open /home/ann/x.png"}, {"otp", "123456"}}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  const std::string text = log_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  const json line = json::parse(text);
  EXPECT_EQ(line["message"], "Failed to open <path>");
  EXPECT_EQ(line["otp"], "[redacted]");
  EXPECT_TRUE(line["timestamp"].is_string());
  EXPECT_EQ(text.find("123456"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (void)log_error(json("a string"), none);
  EXPECT_EQ(log_text().substr(text.size()), "\"a string\"\n");
  EXPECT_FALSE(dispatch_sync(nullptr, "log_error", json::object()).ok());  // no errorData: nothing written
  const std::string after = log_text();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
}

TEST_F(ErrorLog, UploadSendsValidLinesAndRemovesThem) {
  testing::write(log(), "{\"b\":1,\"a\":2}\n\n   \nnot json\n\xFF\xFE broken\n\"s\"\r\n[1]\n");
  stub.script({{204, ""}});
  EXPECT_TRUE(sync_errors(svc));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // Signed out: "anonymous" tags on objects; the other values as they are.
  EXPECT_EQ(sent[0].dump(),
            R"([{"a":2,"b":1,"email":"anonymous","userEmail":"anonymous","userId":"anonymous"},"s",[1]])");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(ErrorLog, RefusedOrUnreachableKeepsTheFile) {
  const std::string content = "{\"m\":1}\n{\"m\":2}\n";
  testing::write(log(), content);
  stub.script({{500, ""}});
  EXPECT_TRUE(sync_errors(svc));
  EXPECT_EQ(log_text(), content);
  EXPECT_TRUE(sync_errors({HttpsStub::closed_port_url(), kStubApiKey, HttpsStub::ca_file()}));
  EXPECT_EQ(log_text(), content);
  auto r = dispatch_sync(nullptr, "sync_errors", json::object());  // the build's own service: none here
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, true);
  EXPECT_EQ(log_text(), content);
}

TEST_F(ErrorLog, NothingToSend) {
  EXPECT_TRUE(sync_errors(svc));  // no file
  const std::string junk = "\n  \nnot json\n";
  testing::write(log(), junk);
  EXPECT_TRUE(sync_errors(svc));
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_EQ(log_text(), junk);
}

TEST_F(ErrorLog, SignedInTags) {
  ASSERT_TRUE(write_user_info({{"accessToken", "t"}, {"user", {{"id", "u1"}, {"email", "ann@example.com"}}}}));
  testing::write(log(), "{\"email\":\"own\"}\n");
  stub.script({{200, ""}});
  EXPECT_TRUE(sync_errors(svc));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"([{"email":"own","userEmail":"ann@example.com","userId":"u1"}])");
}

TEST_F(ErrorLog, LinesAppendedDuringAnUploadStay) {
  testing::write(log(), "{\"n\":1}\n{\"n\":2}\n{\"partial");  // a line still being written is not sent
  std::promise<void> seen, go_on;
  auto go = go_on.get_future().share();
  stub.set_handler([&](const RecordedRequest&) {
    seen.set_value();
    go.wait();
    return StubReply{200, ""};
  });
  auto upload = std::async(std::launch::async, [&] { return sync_errors(svc); });
  seen.get_future().wait();
  (void)log_error({{"n", 3}}, none);
  go_on.set_value();
  EXPECT_TRUE(upload.get());
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].size(), 2u);
  const std::string left = log_text();
  EXPECT_EQ(left.rfind("{\"partial\n{", 0), 0u) << left;  // the cut line ends before the next one starts
  EXPECT_NE(left.find("\"n\":3"), std::string::npos) << left;
}

// The second process of the test below: appends numbered entries under $HOME.
constexpr int kChildLines = 60;

TEST(ErrorLogChild, Append) {
  const char* url = std::getenv("QV_ERRORS_CHILD_URL");
  if (!url) GTEST_SKIP() << "only as the second process of the error log test";
  const AccountService service{url, kStubApiKey, std::getenv("QV_ERRORS_CHILD_CA")};
  for (int i = 0; i < kChildLines; ++i) (void)log_error({{"message", "child " + std::to_string(i)}}, service);
  EXPECT_TRUE(sync_errors(service));  // and no upload is left running at exit
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(ErrorLog, UploadsRacingWithAnotherProcessLoseNoLine) {
  std::mutex mu;
  std::multiset<std::string> received;
  stub.set_handler([&](const RecordedRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::lock_guard<std::mutex> lock(mu);
    const json body = json::parse(r.body);
    for (const json& e : body["logs"]) received.insert(e["message"].get<std::string>());
    return StubReply{200, ""};
  });
  std::thread child([&] {
    ProcessOptions po;
    po.extra_env = {"QV_ERRORS_CHILD_URL=" + svc.base_url, "QV_ERRORS_CHILD_CA=" + HttpsStub::ca_file().string(),
                    "HOME=" + home.path().string()};
    auto r = run_process({self_exe(), "--gtest_filter=ErrorLogChild.Append"}, po);
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? std::to_string(r->exit_code) + " " +
                                                         std::to_string(r->term_signal) + r->out + r->err
                                                   : r.error());
  });
  for (int i = 0; i < 40; ++i) {
    (void)log_error({{"message", "parent " + std::to_string(i)}}, svc);
    if (i % 4 == 0) { EXPECT_TRUE(sync_errors(svc)); }
  }
  child.join();
  // Whatever is left goes with the last uploads.
  for (int i = 0; i < 5 && fs::exists(log()); ++i) EXPECT_TRUE(sync_errors(svc));
  EXPECT_FALSE(fs::exists(log())) << log_text();
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < 40; ++i) EXPECT_GE(received.count("parent " + std::to_string(i)), 1u) << i;
  for (int i = 0; i < kChildLines; ++i) EXPECT_GE(received.count("child " + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace qv
