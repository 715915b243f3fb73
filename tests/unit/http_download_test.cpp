// The HTTP client as the FFmpeg download uses it (plain http allowed, redirects
// followed when asked, error bodies not read): its status texts, its protocol
// and redirect limits, and how it tells a missing answer from an unread body.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/http.h"
#include "unit/support/http_server.h"

using namespace qv;
using qv::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using namespace std::chrono_literals;

namespace {

// Loopback requests never go through a proxy of the environment.
struct NoProxy : ::testing::Environment {
  // The last argument makes setenv replace a value that is already set, and "*" stands for all
  // hosts.
  void SetUp() override { setenv("no_proxy", "*", 1); }
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test. The
// variable exists just to have an initialiser that runs at program start, hence maybe_unused.
[[maybe_unused]] auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// A client whose get() sends one GET, as the download does.
struct Getter {
  // Kept as a member so that several get() calls go through one client, as the status and body
  // test does.
  http::Client client;
  Result<http::Response> get(const std::string& url) { return client.send({"GET", url, {}, std::nullopt}); }
};

Getter client(http::Options o) { return Getter{http::Client(std::move(o))}; }

// With redirects at 0 a 302 comes back as the answer itself. The two time-outs keep a hanging
// server from blocking the test run.
http::Options plain_http(long redirects = 0) {
  http::Options o;
  o.connect_timeout = 2s;
  o.total_timeout = 5s;
  o.allow_plain_http = true;
  o.max_redirects = redirects;
  o.read_error_bodies = false;
  return o;
}

}  // namespace

// A code outside the table keeps its number and gets a placeholder text. That includes 418 and
// 509, familiar as they are.
TEST(HttpStatus, StandardPhrasesFromOurTable) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::status_text(c.code), c.text) << c.code;
  // reason_phrase reports an unknown code as an empty optional; the placeholder belongs to
  // status_text.
  EXPECT_FALSE(http::reason_phrase(600).has_value());
}

TEST(HttpClient, AnswersStatusAndBodyWithoutTheServersWording) {
  LoopbackHttpServer server([](const std::string& path, int) {
    if (path == "/ok") return Reply{200, "hello"};
    // The server does send this text, so the empty body expected below is the client's doing.
    return Reply{404, "not here"};
  });
  auto c = client(plain_http());
  auto ok = c.get(server.url("/ok"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_FALSE(ok->body_error);
  // The same client serves the next request; an error answer's body is not read.
  auto missing = c.get(server.url("/gone"));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  // Leaving out an error body on purpose is not a failed read, so body_error stays unset.
  EXPECT_FALSE(missing->body_error);
}

TEST(HttpClient, HttpsOnlyAndNoRedirectsUnlessAsked) {
  LoopbackHttpServer server([](const std::string& path, int) {
    if (path == "/moved") return Reply{302, "", {{"Location", "/target"}}};
    return Reply{200, "target"};
  });
  // Default options, without allow_plain_http, are what make this client refuse the address.
  http::Options strict;
  auto refused = client(strict).get(server.url("/target"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(server.requests(), 0) << "a plain http address is refused before any request";

  auto moved = client(plain_http()).get(server.url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->status, 302);
  // The same address as above with up to 3 redirects allowed: that setting alone turns the 302
  // into the target's 200.
  auto followed = client(plain_http(3)).get(server.url("/moved"));
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "target");
}

TEST(HttpClient, NoAnswerIsAnErrorAndAStalledBodyIsABodyError) {
  LoopbackHttpServer server([](const std::string& path, int) {
    Reply r{200, std::string(1000, 'x')};
    if (path == "/silent") r.silent = true;
    // 200 of the 1000 bytes arrive, after the status line, so the client knows the status but
    // lacks 800 bytes of the body.
    if (path == "/stall") r.stall_after = 200;
    return r;
  });
  http::Options o = plain_http();
  // Both requests can end only by time-out, so the 5 s of plain_http would make this test take
  // about 10 s instead of 0.6 s.
  o.total_timeout = 300ms;
  auto silent = client(o).get(server.url("/silent"));
  EXPECT_FALSE(silent.ok());
  auto stalled = client(o).get(server.url("/stall"));
  // ok() tells that an answer arrived, not that it is complete. A caller that needs the whole body
  // has to look at body_error as well.
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  EXPECT_EQ(stalled->status, 200);
  ASSERT_TRUE(stalled->body_error.has_value());
  EXPECT_FALSE(stalled->body_error->empty());
}
