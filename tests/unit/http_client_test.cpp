// The HTTPS client against a loopback stand-in: https only, no redirects, the
// peer verified, headers checked before sending, time-outs, streamed bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/http.h"
#include "unit/support/https_stub.h"

using namespace qv;
using qv::testing::HttpsStub;
using qv::testing::StubReply;

namespace {

// The options come by value, so a test can hand in its own and get them back with just the CA file
// replaced. Without that file the stub's certificate fails verification, as the default client in
// TransportFailures shows.
http::Options trusting(http::Options o = {}) {
  o.ca_file = HttpsStub::ca_file();
  return o;
}

}  // namespace

TEST(HttpClient, SendsAndReadsAReply) {
  // Echoing the body and answering 201 shows that the request body arrived and that the status is
  // the server's own, not an assumed 200.
  HttpsStub stub([](const qv::testing::RecordedRequest& r) { return StubReply{201, "got " + r.body}; });
  http::Options o = trusting();
  // x-one clashes with the request's X-One, which differs in case, so the merge has to compare
  // names without regard to case. x-two has no rival and must go out as it is.
  o.default_headers = {{"x-one", "default"}, {"x-two", "2"}};
  http::Client client(o);
  http::Request req{"POST", stub.base_url() + "/a/b?c=d", {{"X-One", "own"}, {"Content-Type", "text/plain"}}, "hello"};
  auto r = client.send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got hello");
  EXPECT_TRUE(r->success());

  // A second request over the same client.
  auto g = client.send({"GET", stub.base_url() + "/x", {}, std::nullopt});
  ASSERT_TRUE(g.ok()) << g.error();

  auto seen = stub.requests();
  // An ASSERT, because the lines below index both entries and would read out of range if a request
  // were missing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a/b?c=d");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].values("x-one"), std::vector<std::string>{"own"});  // the request's own value wins
  EXPECT_EQ(seen[0].values("x-two"), std::vector<std::string>{"2"});
  // An HTTP library may add "Expect: 100-continue" to a POST by itself and then wait for an
  // interim reply, so the header must not reach the server.
  EXPECT_TRUE(seen[0].values("Expect").empty());
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  // The first request's X-One must not stick to the client: the next request gets the default
  // again.
  EXPECT_EQ(seen[1].values("x-one"), std::vector<std::string>{"default"});
}

TEST(HttpClient, SuccessIsTwoHundredToTwoNinetyNine) {
  // The values sit on both sides of each edge, 199/200 and 299/300. The first element names its
  // type because the list's element type is deduced from it; the bare braces after it give nothing
  // to deduce from.
  for (auto [status, ok] : {std::pair{199L, false}, {200L, true}, {299L, true}, {300L, false}, {401L, false}}) {
    http::Response r;
    r.status = status;
    EXPECT_EQ(r.success(), ok) << status;
  }
  HttpsStub stub;
  // The scripted replies are used up in order, one per request, so the two sends below have to
  // stay in this order.
  stub.script({{299, ""}, {300, ""}});
  http::Client client(trusting());
  EXPECT_EQ(client.send({"GET", stub.base_url() + "/", {}, {}})->status, 299);
  EXPECT_EQ(client.send({"GET", stub.base_url() + "/", {}, {}})->status, 300);
}

TEST(HttpClient, RefusesBeforeSending) {
  // This handler says 200 to whatever arrives, so a request that slipped past the checks would
  // make r.ok() true and leave a record in the stub.
  HttpsStub stub([](const qv::testing::RecordedRequest&) { return StubReply{200, "ok"}; });
  // Cutting off the scheme lets the http and ftp cases point at the running stub, so their refusal
  // comes from the scheme and not from an unreachable host.
  const std::string host = stub.base_url().substr(std::string("https://").size());
  struct Case {
    const char* what;
    http::Request req;
    // Headers given to the client rather than to the request, to show that defaults pass the same
    // checks. The NUL case below needs its explicit length of 3, or the string would end at "a"
    // and be valid.
    http::Headers defaults;
  } cases[] = {
      {"plain http", {"GET", "http://" + host + "/", {}, {}}, {}},
      {"another scheme", {"GET", "ftp://" + host + "/", {}, {}}, {}},
      {"a blank in the address", {"GET", stub.base_url() + "/a b", {}, {}}, {}},
      {"CR LF in a value", {"GET", stub.base_url() + "/", {{"Authorization", "Bearer t\r\nX-Evil: 1"}}, {}}, {}},
      {"LF alone", {"GET", stub.base_url() + "/", {{"Authorization", "Bearer t\nX-Evil: 1"}}, {}}, {}},
      {"NUL", {"GET", stub.base_url() + "/", {{"x-k", std::string("a\0b", 3)}}, {}}, {}},
      {"TAB", {"GET", stub.base_url() + "/", {{"x-k", "a\tb"}}, {}}, {}},
      {"DEL", {"GET", stub.base_url() + "/", {{"x-k", "a\x7f"}}, {}}, {}},
      {"a default with CR", {"GET", stub.base_url() + "/", {}, {}}, {{"x-key", "k\r"}}},
      {"a bad name", {"GET", stub.base_url() + "/", {{"x k", "v"}}, {}}, {}},
      {"a bad method", {"GE T", stub.base_url() + "/", {}, {}}, {}},
  };
  for (const auto& c : cases) {
    // Default headers are passed in when a client is built, so each case needs a client of its
    // own.
    http::Options o = trusting();
    o.default_headers = c.defaults;
    http::Client client(o);
    auto r = client.send(c.req);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().find("Evil"), std::string::npos) << c.what;  // the value is never quoted back
  }
  // One check after the loop covers all the cases, since they share this stub.
  EXPECT_TRUE(stub.requests().empty());
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  HttpsStub stub([](const qv::testing::RecordedRequest& r) {
    if (r.path == "/from") return StubReply{302, "", {{"Location", "/to"}}};
    // Following the redirect would show twice: as status 200 in place of 302, and as a second
    // recorded request.
    return StubReply{200, "followed"};
  });
  http::Client client(trusting());
  auto r = client.send({"POST", stub.base_url() + "/from", {{"Authorization", "Bearer secret"}}, "{}"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  // The count also shows that the Authorization header was not sent on to a second address.
  ASSERT_EQ(stub.requests().size(), 1u);
}

TEST(HttpClient, TransportFailures) {
  HttpsStub stub([](const qv::testing::RecordedRequest& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (r.path == "/drop") return StubReply{0, "", {}, true};
    return StubReply{200, "ok"};
  });
  // The system's roots do not know the stand-in's certificate.
  EXPECT_FALSE(http::Client().send({"GET", stub.base_url() + "/", {}, {}}).ok());
  // Verification fails during the TLS handshake, before any HTTP is sent. This has to be checked
  // here, ahead of the sends that do get through to the stub.
  EXPECT_TRUE(stub.requests().empty());

  http::Options quick = trusting();
  // The handler sleeps 1500 ms, over seven times this limit, so a slow machine does not turn the
  // time-out into a success.
  quick.total_timeout = std::chrono::milliseconds(200);
  auto slow = http::Client(quick).send({"GET", stub.base_url() + "/slow", {}, {}});
  EXPECT_FALSE(slow.ok());

  auto dropped = http::Client(trusting()).send({"GET", stub.base_url() + "/drop", {}, {}});
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(dropped.error().empty());

  auto refused = http::Client(trusting()).send({"GET", HttpsStub::closed_port_url() + "/", {}, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
}

TEST(HttpClient, BodiesToASinkAndSizeLimits) {
  // A TLS record carries at most 16384 bytes, so this body needs at least 13 of them and the sink
  // must append its chunks rather than assign them.
  const std::string payload(200000, 'p');
  HttpsStub stub([&](const qv::testing::RecordedRequest& r) {
    if (r.path == "/missing") return StubReply{404, "not here"};
    return StubReply{200, payload};
  });
  http::Client client(trusting());
  std::string got;
  std::optional<std::uint64_t> total;
  // The sink gets each piece with the full length if it is known, and returns true to go on or
  // false to stop the transfer.
  auto sink = [&](std::string_view chunk, std::optional<std::uint64_t> t) {
    got.append(chunk);
    total = t;
    return true;
  };
  auto r = client.send({"GET", stub.base_url() + "/file", {}, {}}, sink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(got, payload);
  // An empty optional compares unequal to a number, so this also proves that the length was passed
  // to the sink.
  EXPECT_EQ(total, payload.size());
  EXPECT_EQ(r->body, "");

  // An error page is kept for the caller, not streamed.
  got.clear();
  auto missing = client.send({"GET", stub.base_url() + "/missing", {}, {}}, sink);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
  EXPECT_EQ(got, "");

  auto stopped = client.send({"GET", stub.base_url() + "/file", {}, {}},
                             [](std::string_view, std::optional<std::uint64_t>) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "The transfer was stopped");

  http::Options small = trusting();
  // The 200000-byte payload is far above this limit. The number is part of the expected error text
  // below, so change both together.
  small.max_body_bytes = 1000;
  auto big = http::Client(small).send({"GET", stub.base_url() + "/file", {}, {}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "The reply is larger than 1000 bytes");
}
