// The error log: what a line holds (completed, with secrets and file names
// replaced), the upload against the loopback stand-in, and uploads racing with
// appends from another process.
#include "commands/system/error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/version.h"
#include "services/history_store.h"
#include "services/known_names.h"
#include "services/user_info.h"
#include "unit/support/account_stub.h"
#include "unit/support/files.h"
#include "unit/support/https_stub.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

// A text the redaction is given, what must go from it and what must stay.
struct RedactionCase {
  const char* what;
  std::string in;
  std::vector<std::string> gone;  // none of these may remain
  std::vector<std::string> kept;  // and these must
};

void expect_redacted(const std::vector<RedactionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = redact_text(c.in);
    for (const auto& g : c.gone) EXPECT_EQ(out.find(g), std::string::npos) << g << " in " << out;
    for (const auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " not in " << out;
    EXPECT_EQ(redact_text(out), out) << "redacting twice changes nothing";
  }
}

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
      {"FFmpeg wrote no whole MP4 file: The output holds no video stream",
       "FFmpeg wrote no whole MP4 file: The output holds no video stream"},
      {"Cannot open file \"2025-03-14 Anna.heic\": Permission denied",
       "Cannot open file \"<file>\": Permission denied"},
      {"Could not write the output file \"/srv/Smith, Anna Karenina/a b.jpg\": Not a directory",
       "Could not write the output file \"<path>\": Not a directory"},
      {"Cannot read input file \"Smith, Anna: 2024.png\": x", "Cannot read input file \"<file>\": x"},
      {"\"not a name\" and \"x.png\"", "\"not a name\" and \"<file>\""},
      {"see \"https://example.com/a.png\" and \"not a name\"", "see \"https://example.com/a.png\" and \"not a name\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_paths(c.in), c.out) << c.in;
}

TEST(ErrorLogEntry, CredentialsInTexts) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1LTEiLCJleHAiOjE3MDAwMDAwMDB9.c2lnbmF0dXJlLXBhcnQtMTIzNDU2";
  const std::vector<RedactionCase> cases = {
      {"bearer header",
       "Request failed. Authorization: Bearer " + jwt,
       {"eyJ", "c2lnbmF0dXJl"},
       {"Authorization: Bearer [redacted]"}},
      {"basic header in JSON",
       R"({"headers":{"Authorization":"Basic YW5uOmh1bnRlcjI="}})",
       {"YW5uOmh1bnRlcjI"},
       {R"("Authorization":"Basic [redacted]")"}},
      {"header without a scheme", "authorization=abcdef0123456789", {"abcdef0123456789"}, {}},
      {"bearer on its own", "sent Bearer tk_live_8f7e6d and failed", {"tk_live_8f7e6d"}, {"and failed"}},
      {"token in an address",
       "GET https://api.example.com/v1/me?token=s3cr3tT0k3n&lang=en 401",
       {"s3cr3tT0k3n"},
       {"https://api.example.com/v1/me?token=", "&lang=en 401"}},
      {"query parameters",
       "https://example.com/cb?access_token=AbC123xyz&api_key=XYZ987&state=ok",
       {"AbC123xyz", "XYZ987"},
       {"&state=ok"}},
      {"JSON members",
       R"(Response: {"accessToken":"tok-123-abc","refreshToken":"ref-456","user":{"id":"u1"}})",
       {"tok-123-abc", "ref-456"},
       {R"("id":"u1")"}},
      {"escaped JSON", R"(body "{\"idToken\":\"xyz-987\",\"password\":\"hunter2\"}")", {"xyz-987", "hunter2"}, {}},
      {"codes next to their words", "otp 123456 code=654321", {"123456", "654321"}, {"otp", "code="}},
      {"a code in a sentence", "Your verification code is 482913.", {"482913"}, {"Your verification code is"}},
      {"a code before its word", "entered 771199 as the OTP", {"771199"}, {"as the OTP"}},
      {"a code member as a number", R"({"otp":135790})", {"135790"}, {}},
      {"password and secret", "password: hunter2; client_secret=sk_live_abc", {"hunter2", "sk_live_abc"}, {}},
      {"password of an address",
       "connect via http://bob:pa55word@proxy.corp:3128 failed",
       {"pa55word", "bob:"},
       {"proxy.corp:3128 failed"}},
      {"hex run",
       "sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 mismatch",
       {"9f86d081884c7d659a2feaa0c55ad015"},
       {"mismatch"}},
      {"base64 run",
       "key material qK8/vT2+Zx9LmN4pRs7Wy1Bc3Df5Gh6Jk== end",
       {"qK8/vT2+Zx9LmN4pRs7Wy1Bc3Df5Gh6Jk"},
       {"end"}},
      {"base64url run",
       "state 9kR2xV7mQ4tZ1pL8wN3cY6bH0dF5gJ_s-Ae end",
       {"9kR2xV7mQ4tZ1pL8wN3cY6bH0dF5gJ"},
       {"state", "end"}},
      // What is no credential stays as it was.
      {"an error code word", "Error code: ENOENT", {}, {"Error code: ENOENT"}},
      {"a version and counts",
       "version 3.9.9: 12 files, 3 failed in 1500 ms",
       {},
       {"version 3.9.9: 12 files, 3 failed in 1500 ms"}},
      {"a stack line",
       "at QueueTile (app://localhost/assets/index-4f2a.js:12:34)",
       {},
       {"at QueueTile (app://localhost/assets/index-4f2a.js:12:34)"}},
      {"an address of elsewhere",
       "see https://example.com/help/articles/compression-settings-explained",
       {},
       {"https://example.com/help/articles/compression-settings-explained"}},
      {"a batch id",
       "batch batch-1700000000123 and 123e4567-e89b-12d3-a456-426614174000",
       {},
       {"batch-1700000000123", "123e4567-e89b-12d3-a456-426614174000"}},
      {"prose about tokens",
       "Cannot read properties of undefined (reading 'token')",
       {},
       {"Cannot read properties of undefined (reading 'token')"}},
  };
  expect_redacted(cases);
}

// Shapes the first rules missed: each must go, and what stands beside it must stay.
TEST(ErrorLogEntry, HeldOutShapes) {
  const std::vector<RedactionCase> cases = {
      {"cookie header",
       "Request headers: Cookie: sessionid=9f8e7d6c5b; theme=dark; uid=42\nsent",
       {"9f8e7d6c5b", "theme=dark", "uid=42"},
       {"Request headers: Cookie: [redacted]\nsent"}},
      {"set-cookie header", "Set-Cookie: sid=Zx81kQ; Path=/; HttpOnly", {"Zx81kQ", "HttpOnly"}, {"Set-Cookie: "}},
      {"cookie member", R"({"headers":{"cookie":"sid=abc; x=1"}})", {"sid=abc", "x=1"}, {R"("cookie":")"}},
      {"a token continued on the next line",
       "token: 4f9a8b7c6d5e\n    1a2b3c4d5e6f7a8b\n    9c0d1e2f\nDone",
       {"4f9a8b7c6d5e", "1a2b3c4d5e6f7a8b", "9c0d1e2f"},
       {"token: [redacted]\n    [redacted]\n", "\nDone"}},
      {"a bearer token continued",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9\n  .eyJzdWIiOiIxIn0.Zm9v\nstatus 401",
       {"eyJhbGciOiJIUzI1NiJ9", "eyJzdWIiOiIxIn0", "Zm9v"},
       {"Authorization: Bearer [redacted]", "status 401"}},
      {"a bearer token on the next line",
       "Authorization: Bearer\n    tk_live_8f7e6d5c4b3a",
       {"tk_live_8f7e6d5c4b3a"},
       {"Authorization: Bearer"}},
      {"a quoted password",
       "The password 'Hunter2Secret!' was rejected",
       {"Hunter2Secret"},
       {"The password '", "' was rejected"}},
      {"a quoted password a few words on",
       R"(password for ann is "Tr0ub4dor&3")",
       {"Tr0ub4dor&3"},
       {"password for ann is"}},
      {"a short signed token", "got aB3.xY9.zQ1 back", {"aB3.xY9.zQ1"}, {"got ", " back"}},
      {"a signed token of long parts",
       "jwt eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ1LTEiLCJuYW1lIjoiSmFuZSJ9.MEUCIQDk-3_x. end",
       {"eyJhbGci", "eyJzdWIi", "MEUCIQDk"},
       {"jwt ", ". end"}},
      {"an unsigned token", "t=eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", {"eyJzdWIiOiIxIn0"}, {}},
      {"a short signature parameter",
       "GET https://s3.example.com/o?X-Amz-Signature=3f2a&X-Amz-Date=20250101T000000Z",
       {"3f2a"},
       {"X-Amz-Signature=", "&X-Amz-Date=20250101T000000Z"}},
      {"any signature parameter", "callback?signature=ab12&ok=1", {"ab12"}, {"&ok=1"}},
      {"an e-mail address",
       "No account for jane.o-brien+tax@example.co.uk.",
       {"jane", "brien"},
       {"No account for ***@example.co.uk."}},
      // What is no credential stays as it was.
      {"numbers a word calls a measure",
       "error code 7 on port 19443 at line 1204, column 5612: status 5030, size 65536 bytes, took 2500 ms",
       {},
       {"error code 7 on port 19443 at line 1204, column 5612: status 5030, size 65536 bytes, took 2500 ms"}},
      {"host names and versions",
       "react-dom@19.1.0 from cdn.example.com v1.2.3",
       {},
       {"react-dom@19.1.0 from cdn.example.com v1.2.3"}},
      {"a word after a token line", "token: abc123def\nretrying", {"abc123def"}, {"\nretrying"}},
      {"an error code on the next line", "Error code:\nENOENT", {}, {"Error code:\nENOENT"}},
      {"a parser's token",
       "Unexpected token '<' in JSON at position 0; Unexpected token 'export'",
       {},
       {"Unexpected token '<' in JSON at position 0; Unexpected token 'export'"}},
      {"a quoted token", "Invalid token 'tk_8f7e6d5c'", {"tk_8f7e6d5c"}, {"Invalid token '"}},
      {"a long run after a bare word",
       "your token q7Xv2LmN9pR4sT8wZ1bC6dF3gH5j was revoked; key AbCdEfGhIjKlMnOpQrStUv expired",
       {"q7Xv2LmN9pR4sT8wZ1bC6dF3gH5j", "AbCdEfGhIjKlMnOpQrStUv"},
       {"your token [redacted] was revoked; key [redacted] expired"}},
      {"a cookie before prose",
       "Request failed; Cookie: sessionid=s3ss10nV4lu3Xq; The password 'Hunter2Secret!' was rejected",
       {"s3ss10nV4lu3Xq", "Hunter2Secret"},
       {"Request failed; Cookie: [redacted]; The password '[redacted]' was rejected"}},
      {"a word after a bare word",
       "the session internationalization failed",
       {},
       {"the session internationalization failed"}},
  };
  expect_redacted(cases);
  // Context members named for cookies and sessions are replaced whole.
  const json context = redact_json(
      {{"cookie", "a=b"}, {"Cookies", {"c=d"}}, {"sessionId", "s-1"}, {"session_token", 5}, {"route", "home"}});
  EXPECT_EQ(context.dump(), R"({"Cookies":"[redacted]","cookie":"[redacted]","route":"home","sessionId":"[redacted]",)"
                            R"("session_token":"[redacted]"})");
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

// The process's names go only where they stand as whole words; the file system's own
// folders above the user's are not names.
TEST(ErrorLogEntry, KnownNamesAreWholeWords) {
  TempDir home;
  ScopedHome at_home(home.path());
  remember_path("/srv/Ablage/out/Anna Karenina.png");
  EXPECT_EQ(scrub_known_names("The output of Anna Karenina.png is in out, beside the ablage folder in /srv"),
            "The output of <name> is in <name>, beside the <name> folder in /srv");
  EXPECT_EQ(scrub_known_names("see " + (home / "x.png").string()), "see <path>/x.png");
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

TEST_F(ErrorLog, NoCredentialQuotedInAMessageIsKeptOrSent) {
  const std::vector<std::string> secrets = {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA",
                                            "s3cr3tT0k3n",
                                            "tok-123-abc",
                                            "123456",
                                            "654321",
                                            "hunter2",
                                            "9f8e7d6c5b",
                                            "Hunter2Secret",
                                            "jane.doe",
                                            "s-77ab"};
  const json report = {
      {"type", "unhandledrejection"},
      {"message", "Request failed: Authorization: Bearer " + secrets[0] +
                      " at https://api.example.com/me?token=s3cr3tT0k3n; reply {\"accessToken\":\"tok-123-abc\"}"},
      {"stack", "Error: otp 123456 code=654321\n    at signIn (app://localhost/assets/index.js:1:2) password=hunter2"},
      {"context",
       {{"note", "while saving /home/ann/Jane Private/kid-photo.jpg"},
        {"request",
         "Cookie: sessionid=9f8e7d6c5b\nThe password 'Hunter2Secret!' was rejected for jane.doe@example.com"},
        {"sessionId", "s-77ab"}}}};
  ASSERT_TRUE(dispatch_sync(nullptr, "log_error", {{"errorData", report}}).ok());
  // A line an older version wrote as it came.
  {
    std::ofstream(log(), std::ios::app) << json{{"message", "retry with Bearer " + secrets[0] + " otp 123456"}}.dump()
                                        << "\n";
  }
  const std::string stored = log_text();
  const std::string written = stored.substr(0, stored.find('\n'));  // the line log_error wrote
  for (const auto& secret : secrets) EXPECT_EQ(written.find(secret), std::string::npos) << secret << ": " << written;
  EXPECT_EQ(written.find("Jane Private"), std::string::npos) << written;

  stub.script({{200, ""}});
  EXPECT_TRUE(sync_errors(svc));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  const std::string body = sent[0].dump();
  for (const auto& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos) << secret << " sent: " << body;
  EXPECT_EQ(body.find("kid-photo"), std::string::npos) << body;
  EXPECT_NE(body.find("Authorization: Bearer [redacted]"), std::string::npos) << body;
  EXPECT_EQ(sent[0][0]["type"], "unhandledrejection");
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

// The words a name is made of: runs of letters and digits, a character beyond ASCII (an
// emoji, a CJK or Arabic letter) being one of them; of three bytes or more.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 3) words.push_back(word);
    word.clear();
  };
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) word += c;
    else flush();
  }
  flush();
  return words;
}

std::string lower_text(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The program's failure texts under names of every shape, logged as the page forwards them:
// neither the line written nor the upload holds a word of any name or of the home folder, and
// the words around each name stay.
TEST_F(ErrorLog, FailureTextsNameNoFileWhateverTheNameHolds) {
  TempDir parent;
  const fs::path person_home = parent / "anna.mueller";  // a home named after its user
  fs::create_directories(person_home);
  ScopedHome at_home(person_home);
  const fs::path own_log = person_home / ".quorvane-errors.log";
  const fs::path folder = person_home / "Smith, Anna Karenina";  // a folder name with a comma
  fs::create_directories(folder);

  const std::vector<std::string> shapes = {
      "0176 1234567.jpg",                                                               // a phone number
      "\xF0\x9F\xA6\x84 Einhorn \xF0\x9F\x8E\x89.png",                                  // emoji
      "2025-03-14 Anna.heic",                                                           // a date
      "Meier, Jonas Tobias.webp",                                                       // a comma
      "jonas.meier@example.com.jpg",                                                    // an e-mail address
      "Steuer%20Erkl%C3%A4rung%202024.pdf",                                             // URL-encoded
      "\xE5\xAE\xB6\xE6\x97\x8F \xE5\x86\x99\xE7\x9C\x9F.png",                          // CJK
      "\xD8\xB5\xD9\x88\xD8\xB1\xD8\xA9 \xD8\xB9\xD8\xA7\xD8\xA6\xD9\x84\xD8\xA9.jpg",  // RTL
  };

  // A text to log, the names whose words must be gone from it, and what must stay.
  struct Row {
    std::string what, text;
    std::vector<std::string> names, kept;
  };
  std::vector<Row> rows;

  // Failures the program itself reports for files it was handed: an empty file, a missing one,
  // a folder named like a video.
  json files = json::array();
  for (const auto& name : shapes) {
    testing::write(folder / name, "");
    files.push_back({{"path", (folder / name).string()}, {"name", name}});
    files.push_back({{"path", (folder / ("gone " + name)).string()}, {"name", "gone " + name}});
  }
  auto batch = dispatch_sync(nullptr, "compress_images",
                             {{"filesArray", files},
                              {"outputFolder", (folder / "out 2025").string()},
                              {"compressionOptions", json::object()}});
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_EQ((*batch)["results"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i]["name"];
    const json& result = (*batch)["results"][i];
    ASSERT_TRUE(result.contains("error")) << result.dump();
    const std::string error = result["error"];
    const bool gone = i % 2 == 1;
    EXPECT_EQ(
        error.rfind(gone ? "Cannot read input file \"" + name + "\": " : "Input file is empty: \"" + name + "\"", 0),
        0u)
        << error;
    rows.push_back(
        {"batch: " + name, error, {name, folder.string()}, {gone ? "Cannot read input file" : "Input file is empty"}});
    // The page's own words around a name it was given.
    rows.push_back({"page: " + name,
                    "Compression of " + name + " failed; see the list",
                    {name},
                    {"Compression of", "failed; see the list"}});
  }
  const fs::path video_dir = folder / ("\xF0\x9F\xA6\x84 Einhorn \xF0\x9F\x8E\x89.mp4");
  fs::create_directories(video_dir);
  auto probe = dispatch_sync(nullptr, "get_video_metadata", {{"filePath", video_dir.string()}});
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), "Video file \"" + video_dir.string() + "\" is not a regular file");
  rows.push_back({"video", probe.error(), {video_dir.string()}, {"Video file \"", "\" is not a regular file"}});

  // The same texts for names this process never saw (written by an earlier run): the quotes
  // alone make each name go whole.
  const std::string unseen_folder = (person_home / "M\xC3\xBCller, Hans Peter").string();
  const std::vector<std::pair<std::string, std::string>> templates = {
      {"Cannot read input file ", ": Permission denied (os error 13)"},
      {"Input file is empty: ", ""},
      {"Cannot open file ", ": Permission denied"},
      {"Video file ", " is not a regular file"},
  };
  const std::vector<std::string> unseen = {
      "0151 9876543.jpg",
      "\xF0\x9F\x90\x99 Krake \xF0\x9F\x8C\x8A.png",
      "1999-12-31 Bernd.heic",
      "Schulz, Lena Marie.webp",
      "lena.schulz@example.org.jpg",
      "Reise%20nach%20K%C3%B6ln.pdf",
      "\xE5\xA4\x8F\xE4\xBC\x91\xE3\x81\xBF \xE6\xB5\xB7.png",
      "\xD8\xB1\xD8\xAD\xD9\x84\xD8\xA9 \xD8\xA7\xD9\x84\xD8\xA8\xD8\xAD\xD8\xB1.jpg",
  };
  for (const auto& name : unseen) {
    for (const auto& [before, after] : templates)
      rows.push_back({"unseen: " + before + name, before + quoted_name(name) + after, {name}, {before, after}});
  }
  rows.push_back({"unseen output path",
                  "Could not write the output file " + quoted_name(unseen_folder + "/0151 9876543.jpg") +
                      ": Not a directory (os error 20)",
                  {unseen_folder + "/0151 9876543.jpg"},
                  {"Could not write the output file \"", "\": Not a directory (os error 20)"}});
  rows.push_back({"unseen output folder",
                  "Cannot prepare " + quoted_name(unseen_folder) + " for FFmpeg: Permission denied",
                  {unseen_folder},
                  {"Cannot prepare \"", "\" for FFmpeg: Permission denied"}});

  // A bare word before a token, two shapes in one text, and a colon that is no address.
  rows.push_back({"a token after a bare word",
                  "Sign-in refused: your token q7Xv2LmN9pR4sT8wZ1bC6dF3gH5j was revoked",
                  {},
                  {"Sign-in refused: your token [redacted] was revoked"}});
  rows.push_back({"a cookie and a quoted password",
                  "Request failed; Cookie: sessionid=s3ss10nV4lu3Xq; The password 'Hunter2Secret!' was rejected",
                  {},
                  {"Request failed; Cookie: [redacted]; The password '[redacted]' was rejected"}});
  rows.push_back({"file: and a blank",
                  "FFmpeg wrote no whole MP4 file: The output holds no video stream",
                  {},
                  {"FFmpeg wrote no whole MP4 file: The output holds no video stream"}});
  const std::vector<std::string> secrets = {"q7Xv2LmN9pR4sT8wZ1bC6dF3gH5j", "s3ss10nV4lu3Xq", "Hunter2Secret"};

  for (const Row& row : rows)
    (void)log_error({{"type", "error"},
                     {"message", row.text},
                     {"stack", "Error: " + row.text + "\n    at run (" + person_home.string() + "/app.js:1:2)"}},
                    none);
  const std::string stored = read_file(own_log).value_or("");
  std::vector<std::string> lines;
  for (std::size_t pos = 0, lf; (lf = stored.find('\n', pos)) != std::string::npos; pos = lf + 1)
    lines.push_back(stored.substr(pos, lf - pos));
  ASSERT_EQ(lines.size(), rows.size());

  stub.script({{200, ""}});
  EXPECT_TRUE(sync_errors(svc));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json sent = json::parse(requests[0].body)["logs"];
  ASSERT_EQ(sent.size(), rows.size());

  auto check = [&](const Row& row, const std::string& where, const json& entry) {
    SCOPED_TRACE(row.what + " (" + where + ")");
    const std::string text = entry.dump(-1, ' ', false);
    const std::string message = entry.value("message", "");
    for (const std::string& name : row.names) {
      // Each word of the name that the text around it does not hold itself.
      std::string around = row.text;
      for (std::size_t at; (at = around.find(name)) != std::string::npos;) around.replace(at, name.size(), 1, '\x01');
      for (const std::string& word : words_of(name)) {
        if (lower_text(around).find(lower_text(word)) != std::string::npos) continue;
        EXPECT_EQ(lower_text(text).find(lower_text(word)), std::string::npos) << word << " in " << text;
      }
    }
    for (const std::string& word : words_of(person_home.string()))
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const std::string& k : row.kept) EXPECT_NE(message.find(k), std::string::npos) << k << " not in " << message;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    check(rows[i], "file", json::parse(lines[i]));
    check(rows[i], "upload", sent[i]);
  }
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

using qv::testing::self_exe;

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
