// Links opened in the browser (only web addresses, through the desktop's
// opener) and reviews sent to the loopback stand-in of the account service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/bridge.h"
#include "commands/system/external_url.h"
#include "commands/system/review.h"
#include "core/version.h"
#include "services/user_info.h"
#include "unit/support/fake_app.h"
#include "unit/support/https_stub.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::HttpsStub;
using testing::StubReply;

// Checks which address a requested link turns into, and how a posted review and the service's
// reply become the caller's answer. The link table and most review cases call the functions
// directly with an explicit base or service, while calls through dispatch_sync use the build's own
// setting. For direct review calls, the fixture supplies a loopback stub and a temporary home. A
// test scripts the stub's reply first, makes the call, then reads back the request that arrived.
const std::string kBase = "https://accounts.example.com";
const std::string kKey = "K1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W3x4Y5z6A7b8C9d0E1f2";

TEST(ExternalUrl, Targets) {
  struct Case {
    std::string url;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"http://example.com", "http://example.com"},
      {"pricing", kBase + "/pricing"},
      {"/pricing", kBase + "/pricing"},
      {"///pricing", kBase + "/pricing"},
      {"", kBase + "/"},
      {"ms-windows-store://updates", kBase + "/ms-windows-store://updates"},
      {"HTTPS://example.com", kBase + "/HTTPS://example.com"},
      {"file:///etc/passwd", kBase + "/file:///etc/passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(external_url_target(c.url, kBase), c.target) << c.url;
  // Without a service a path would name a local file: nothing is opened.
  EXPECT_EQ(external_url_target("etc/passwd", ""), std::nullopt);
  // A full web address does not need the base, so it passes even with no service.
  EXPECT_EQ(external_url_target("https://example.com", ""), "https://example.com");
}

TEST(ExternalUrl, OpensThroughTheDesktop) {
  testing::FakeApp app;
  for (const char* url : {"https://example.com/x", "pricing"}) {
    // The answer is the same for both links, although "pricing" has no base here and opens
    // nothing. Success therefore does not tell a caller that something was opened.
    auto r = dispatch_sync(&app, "open_external_url", {{"url", url}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), R"({"success":true})");
  }
  // The test build names no account service: only the full address was opened.
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.com/x"});
  // A url that is not a string makes the call fail, but a missing app does not.
  EXPECT_FALSE(dispatch_sync(&app, "open_external_url", {{"url", 5}}).ok());
  EXPECT_EQ(dispatch_sync(nullptr, "open_external_url", {{"url", "https://a.example"}})->dump(), R"({"success":true})");
}

class Review : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("SNAP"); }
  // Order matters here: scoped takes the path of home, and svc takes the address of stub. Members
  // are built from top to bottom and destroyed in reverse, so each one outlives what was built
  // from it.
  testing::TempDir home;
  testing::ScopedHome scoped{home.path()};
  HttpsStub stub;
  AccountService svc{stub.base_url(), kKey, HttpsStub::ca_file()};
};

TEST_F(Review, RequestAndAnswers) {
  struct Case {
    const char* name;
    StubReply reply;
    std::string answer;
  };
  // With 200 or 201, a body that parses becomes data, and this includes a literal null. An empty
  // or unparsable body is replaced by {"success":true}. For 401 and 500 the answer is built from
  // the status, and the "x" in the 500 body is dropped.
  const std::vector<Case> cases = {
      {"201 with a body", {201, R"({"id":7})"}, R"({"data":{"id":7},"success":true})"},
      {"200 with null", {200, "null"}, R"({"data":null,"success":true})"},
      {"200 not JSON", {200, "<html>"}, R"({"data":{"success":true},"success":true})"},
      {"200 empty", {200, ""}, R"({"data":{"success":true},"success":true})"},
      {"refused",
       {500, R"({"error":"x"})"},
       R"x({"error":"The review was not accepted (status 500)","status":500,"success":false})x"},
      {"unauthorised",
       {401, ""},
       R"x({"error":"The review was not accepted (status 401)","status":401,"success":false})x"},
  };
  for (const auto& c : cases) {
    // Forgets the previous case's traffic, so that the count of one request below holds for each
    // row.
    stub.clear();
    stub.script({c.reply});
    auto r = submit_review(svc, json{{"text", "Nice"}, {"rating", 5}});
    // A refusal by the service is still an ok result; the failure shows in the JSON as success
    // false.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->dump(), c.answer) << c.name;
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /api/reviews");
    EXPECT_EQ(reqs[0].body, R"({"rating":5,"text":"Nice"})");  // keys in byte order
    EXPECT_EQ(reqs[0].values("Authorization"), std::vector<std::string>{"Bearer "}) << "signed out: an empty token";
    EXPECT_EQ(reqs[0].values("x-desktop-api-key"), std::vector<std::string>{kKey});
    EXPECT_EQ(reqs[0].values("x-desktop-platform"), std::vector<std::string>{"Windows"});
    EXPECT_EQ(reqs[0].values("x-app-version"), std::vector<std::string>{kAppVersion});
    EXPECT_EQ(reqs[0].values("Content-Type"), std::vector<std::string>{"application/json"});
  }
}

TEST_F(Review, SignedInAndUnreachable) {
  // The token is taken from the stored user info, so this write has to come before the review is
  // sent.
  ASSERT_TRUE(write_user_info({{"accessToken", "tok-1"}, {"user", {{"id", "u"}}}}));
  stub.script({{200, "{}"}});
  ASSERT_TRUE(submit_review(svc, nullptr).ok());
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "null");
  EXPECT_EQ(reqs[0].values("Authorization"), std::vector<std::string>{"Bearer tok-1"});

  // When no connection can be made there is no status to report, so the result itself is an error,
  // unlike the refused replies in the table above.
  auto down = submit_review({HttpsStub::closed_port_url(), kKey, HttpsStub::ca_file()}, json::object());
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(down.error().empty());
  // The build's own service: none in the test build, so the call is rejected.
  auto none = dispatch_sync(nullptr, "submit_review", {{"reviewData", nullptr}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kNoAccountServiceText);
  EXPECT_FALSE(dispatch_sync(nullptr, "submit_review", json::object()).ok());
}

}  // namespace
}  // namespace qv
