// Sign-in by one-time code and the login status check against a loopback
// HTTPS stand-in for the account service that records every request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "bridge/bridge.h"
#include "commands/auth/login_status.h"
#include "commands/auth/sign_in.h"
#include "core/fs.h"
#include "core/version.h"
#include "services/account_service.h"
#include "services/user_info.h"
#include "unit/support/files.h"
#include "unit/support/https_stub.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using qv::testing::HttpsStub;
using qv::testing::RecordedRequest;
using qv::testing::StubReply;

namespace {

// The fixture passes this to AccountService, and expect_identified wants it back verbatim as
// x-desktop-api-key.
const std::string kKey = "K1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W3x4Y5z6A7b8C9d0E1f2";

// ok("") gives a 200 with an empty body. send_otp takes that as success, while verify_otp answers
// false for it because there is no JSON to read.
StubReply ok(const std::string& body) { return {200, body}; }
// The body is valid JSON without a success flag, so the status decides the outcome: status(299)
// still counts as success for send_otp despite the error member.
StubReply status(int s) { return {s, "{\"error\":\"x\"}"}; }
// No HTTP reply reaches the client. The callers tell this apart from a refusal: send_otp and
// verify_otp return an error instead of the value false, and a status check keeps the sign-in and
// reports offline.
StubReply dropped() { return {0, "", {}, true}; }

// "METHOD path [authorization] body" for comparing request sequences.
std::string describe(const RecordedRequest& r) {
  std::string s = r.method + " " + r.path;
  // A request without the header gets no brackets at all, while an empty token shows up as
  // "[Bearer ]", so the two cases stay distinct in the expected strings.
  if (auto a = r.only("Authorization")) s += " [" + *a + "]";
  if (!r.body.empty()) s += " " + r.body;
  return s;
}

class Account : public ::testing::Test {
 protected:
  // SNAP changes the platform header from "Windows" to "Windows Store". A value inherited from the
  // environment would make the header check in sent() fail.
  void SetUp() override { unsetenv("SNAP"); }

  // Every request carries the three identification headers exactly once, and
  // Content-Type exactly when it has a body.
  void expect_identified(const RecordedRequest& r, const std::string& platform = "Windows") {
    // Names the request in a failure message, since the expectations below run for many requests
    // from a single call site.
    SCOPED_TRACE(describe(r));
    EXPECT_EQ(r.values("x-desktop-api-key"), std::vector<std::string>{kKey});
    EXPECT_EQ(r.values("x-desktop-platform"), std::vector<std::string>{platform});
    EXPECT_EQ(r.values("x-app-version"), std::vector<std::string>{kAppVersion});
    if (r.body.empty()) EXPECT_TRUE(r.values("Content-Type").empty());
    else EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
  }

  // Checks the headers of the recorded requests, returns them as text in order of arrival and
  // empties the record, so the next call reports just what came after this one. It expects the
  // platform "Windows"; a request made while SNAP is set has to be read through stub.requests()
  // instead.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) {
      expect_identified(r);
      out.push_back(describe(r));
    }
    stub.clear();
    return out;
  }

  // Declaration order matters from here on, because members are built top to bottom: scoped needs
  // the path of home, and svc needs the address of a stub that already exists. Destruction runs
  // the other way round.
  qv::testing::TempDir home;
  qv::testing::ScopedHome scoped{home.path()};
  HttpsStub stub;
  // Carries the stub's own CA file, as the stub speaks HTTPS on the loopback address.
  AccountService svc{stub.base_url(), kKey, HttpsStub::ca_file()};
};

}  // namespace

TEST_F(Account, RequestShapes) {
  // The five replies are used up in order: one for send_otp, one for verify_otp and three for the
  // single status check, which is refused with 401, renews its token and asks again.
  stub.script({ok(""), ok(R"({"accessToken":"tok-A","refreshToken":"tok-R","user":{"id":"u"}})"), status(401),
               ok(R"({"accessToken":"tok-A2"})"), ok("{}")});
  // The address is trimmed and lowercased before sending. Trimming covers Unicode spaces too, here
  // a no-break space in front and an ideographic space at the end.
  EXPECT_TRUE(send_otp(svc, " \u00a0 Foo.Bar@Example.COM\t\u3000").value());
  // Lowercasing reaches beyond ASCII, so Ü becomes ü. The code is trimmed as well but keeps its
  // case: "  AbC123 \n" is sent as "AbC123".
  EXPECT_TRUE(verify_otp(svc, "  Ünï@Example.com ", "  AbC123 \n").value());
  // The last reply is "{}" and names no user, so the user shown here is the one verify_otp stored.
  EXPECT_EQ(check_login_status(svc).to_json().dump(), R"({"loggedIn":true,"user":{"id":"u"},"offline":false})");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(POST /api/send-otp {"email":"foo.bar@example.com"})",
                        R"(POST /api/verify-otp {"email":"ünï@example.com","otp":"AbC123"})",
                        "GET /api/auth/verify/me [Bearer tok-A]",
                        R"(POST /api/refresh-token {"refreshToken":"tok-R"})",
                        "GET /api/auth/verify/me [Bearer tok-A2]",
                    }));

  // The client of the later uploads: an empty bearer still sends "Bearer ", none sends nothing.
  stub.script({ok(""), ok("")});
  AccountClient client = build_account_client(svc);
  ASSERT_TRUE(client.send("POST", "/api/reviews", json{{"rating", 5}}, std::string()).ok());
  // The body comes out with its keys sorted, so "a" precedes "b" although "b" is given first.
  ASSERT_TRUE(client.send("POST", "/api/analytics/batch-summary", json{{"b", 1}, {"a", 2}}).ok());
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(POST /api/reviews [Bearer ] {"rating":5})",
                                              R"(POST /api/analytics/batch-summary {"a":2,"b":1})"}));

  // A store installation says so.
  setenv("SNAP", "/snap/quorvane/1", 1);
  stub.script({ok("")});
  EXPECT_TRUE(send_otp(svc, "a@b.c").value());
  unsetenv("SNAP");
  // Read directly and not through sent(), which would insist on the platform "Windows".
  auto store = stub.requests();
  ASSERT_EQ(store.size(), 1u);
  expect_identified(store[0], "Windows Store");
}

TEST_F(Account, SendOtpAnswers) {
  // One reply and what send_otp makes of it. Statuses 200 to 299 succeed unless the body says
  // "success":false; 300 and above answer false. Only the row without a reply is an error.
  struct Case {
    StubReply reply;
    std::optional<bool> answer;  // none: rejected
  } cases[] = {{ok(""), true},
               {status(299), true},
               {ok(R"({"success":true})"), true},
               {ok(R"({"success":false,"message":"Too many requests"})"), false},
               {status(300), false},
               {status(400), false},
               {status(429), false},
               {status(500), false},
               {dropped(), std::nullopt}};
  for (const auto& c : cases) {
    stub.script({c.reply});
    auto r = send_otp(svc, "a@b.c");
    if (c.answer) EXPECT_EQ(r.value(), *c.answer) << c.reply.status;
    else EXPECT_FALSE(r.ok());
  }
  // A refused connection is an error with a text, just like a dropped reply, and not the value
  // false.
  auto refused = send_otp(AccountService{HttpsStub::closed_port_url(), kKey, HttpsStub::ca_file()}, "a@b.c");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  // A build without an account service answers as when it cannot be reached, and sends nothing.
  stub.clear();
  // A default-constructed AccountService stands for a build without the service. Its error text is
  // fixed, so it can be compared exactly.
  auto none = send_otp(AccountService{}, "a@b.c");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kNoAccountServiceText);
  EXPECT_FALSE(verify_otp(AccountService{}, "a@b.c", "1").ok());
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Account, SignInTable) {
  // Written before each row, so a refusal that wrongly touched the file would show. Starting from
  // no file, a lost sign-in would go unnoticed.
  const json before = {{"accessToken", "tok-old"}, {"refreshToken", "tok-oldR"}, {"user", {{"id", "old"}}}};
  const json user = {{"id", "u1"}, {"email", "e@x.y"}};
  const json untouched = before;
  // The four members a successful sign-in stores, whatever the reply contained. A missing or
  // non-text token becomes "", and a missing or unusable expiry becomes null.
  auto stored = [](json access, json expires, json refresh, json u) {
    return json{{"accessToken", access}, {"expiresAt", expires}, {"refreshToken", refresh}, {"user", u}};
  };
  const json raw_email = {{"email", " A@B.c "}};  // as the page sent it
  // A data member wins over the top level as soon as it is present, even when it is null or a
  // text: {"data":null,"accessToken":"tok-A"} stores an empty access token. expiresAt must be an
  // integer that fits a signed 64-bit value, so 9223372036854775807 is kept while
  // 9223372036854775808 and 1.5 become null. A 2xx reply in JSON without any token is still a
  // success.
  struct Case {
    const char* what;
    StubReply reply;
    std::optional<bool> answer;  // none: rejected
    json after;
  } cases[] = {
      {"tokens inside data",
       ok(R"({"data":{"accessToken":"tok-A","refreshToken":"tok-R","user":{"id":"u1","email":"e@x.y"},"expiresAt":1700000000000},"success":true})"),
       true, stored("tok-A", 1700000000000LL, "tok-R", user)},
      {"tokens at the top",
       ok(R"({"accessToken":"tok-A","refreshToken":"tok-R","user":{"id":"u1","email":"e@x.y"},"expiresAt":1700000000000})"),
       true, stored("tok-A", 1700000000000LL, "tok-R", user)},
      {"data null", ok(R"({"data":null,"accessToken":"tok-A","user":{"id":"x"}})"), true,
       stored("", nullptr, "", raw_email)},
      {"data a text", ok(R"({"data":"hi","accessToken":"tok-A"})"), true, stored("", nullptr, "", raw_email)},
      {"user null", ok(R"({"user":null,"accessToken":"tok-A"})"), true, stored("tok-A", nullptr, "", nullptr)},
      {"non-text tokens", ok(R"({"accessToken":5,"refreshToken":null})"), true, stored("", nullptr, "", raw_email)},
      {"expiresAt 1.5", ok(R"({"expiresAt":1.5})"), true, stored("", nullptr, "", raw_email)},
      {"expiresAt a text", ok(R"({"expiresAt":"17"})"), true, stored("", nullptr, "", raw_email)},
      {"expiresAt above i64", ok(R"({"expiresAt":9223372036854775808})"), true, stored("", nullptr, "", raw_email)},
      {"expiresAt the largest i64", ok(R"({"expiresAt":9223372036854775807})"), true,
       stored("", 9223372036854775807LL, "", raw_email)},
      {"expiresAt negative", ok(R"({"expiresAt":-5})"), true, stored("", -5, "", raw_email)},
      {"no tokens at all", ok(R"({"success":true})"), true, stored("", nullptr, "", raw_email)},
      {"an array", ok("[1,2]"), true, stored("", nullptr, "", raw_email)},
      {"status 299", {299, R"({"accessToken":"tok-A"})"}, true, stored("tok-A", nullptr, "", raw_email)},
      {"401", status(401), false, untouched},
      {"500", status(500), false, untouched},
      {"302", {302, R"({"accessToken":"tok-A"})", {{"Location", "/elsewhere"}}}, false, untouched},
      // A reply that says it failed is a refusal, whatever its status or the tokens beside the flag.
      {"says it failed", ok(R"({"success":false,"message":"Invalid OTP"})"), false, untouched},
      {"says it failed beside tokens", ok(R"({"success":false,"data":{"accessToken":"tok-A","user":{"id":"u"}}})"),
       false, untouched},
      {"not JSON", ok("<html>"), false, untouched},
      {"empty body", ok(""), false, untouched},
      {"no reply", dropped(), std::nullopt, untouched},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_user_info(before).ok());
    stub.script({c.reply});
    auto r = verify_otp(svc, " A@B.c ", " 123 ");
    if (c.answer) EXPECT_EQ(r.value(), *c.answer) << c.what;
    else EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(read_user_info(), c.after) << c.what;
    // The tokens used in this table start with "tok-", so one search finds any that leaks into the
    // answer of get_user_info.
    EXPECT_EQ(get_user_info().dump().find("tok-"), std::string::npos) << c.what;
    // Exactly one request per sign-in. For the 302 row this also shows that the Location header is
    // not followed.
    EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /api/verify-otp {"email":"a@b.c","otp":"123"})"}) << c.what;
  }
}

TEST_F(Account, ARefusedSignInKeepsTheStoredOneAndLogsWhy) {
  const json before = {{"accessToken", "tok-old"}, {"refreshToken", "tok-oldR"}, {"user", {{"id", "old"}}}};
  ASSERT_TRUE(write_user_info(before).ok());
  // The first reply refuses the sign-in; the second serves the status check further down.
  stub.script({ok(R"({"success":false,"message":"Invalid OTP"})"), ok(R"({"data":{"user":{"id":"old"}}})")});
  ::testing::internal::CaptureStderr();
  auto r = verify_otp(svc, "a@b.c", "1234");
  // Ends the capture, so it has to come before the assertions for their own output to reach the
  // real stderr.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_NE(logged.find("Invalid OTP"), std::string::npos) << logged;
  EXPECT_EQ(read_user_info(), before);
  // The next status check still finds the earlier sign-in.
  const AuthStatus status = check_login_status(svc);
  EXPECT_TRUE(status.logged_in);
  EXPECT_FALSE(status.offline);
  // With a missing file, value_or supplies a JSON null, whose member lookup gives null. The
  // comparison then fails normally instead of throwing.
  EXPECT_EQ(read_user_info().value_or(json())["accessToken"], "tok-old");
}

TEST_F(Account, SignInThatCannotBeStoredAnswersFalse) {
  fs::create_directories(home / ".quorvane-userinfo");  // nothing can be renamed onto a folder
  stub.script({ok(R"({"accessToken":"tok-A","refreshToken":"tok-R","user":{"id":"u"}})")});
  // The service accepted the code, yet the answer is the value false and not an error, because the
  // tokens could not be saved.
  EXPECT_FALSE(verify_otp(svc, "a@b.c", "1").value());
  EXPECT_FALSE(read_user_info().has_value());
}

TEST_F(Account, LogoutAndUserInfo) {
  // Without a file the answer is a JSON null.
  EXPECT_EQ(get_user_info(), json(nullptr));
  logout();  // nothing stored: still fine
  // A user member is returned as it is, even when null. Without one the whole value is returned
  // minus accessToken, refreshToken and expiresAt, which are removed at the top and inside data.
  // Values that are not objects pass through unchanged, as 42 does.
  struct Case {
    json stored;
    json answer;
  } cases[] = {
      {{{"accessToken", "tok-A"}, {"user", {{"id", "u"}}}}, {{"id", "u"}}},
      {{{"accessToken", "tok-A"}, {"user", nullptr}}, nullptr},
      {{{"accessToken", "tok-A"}, {"refreshToken", "tok-R"}, {"expiresAt", 5}, {"id", "u"}, {"email", "e"}},
       {{"id", "u"}, {"email", "e"}}},
      {{{"data", {{"accessToken", "tok-A"}, {"refreshToken", "tok-R"}, {"expiresAt", 1}, {"id", "u"}}}},
       {{"data", {{"id", "u"}}}}},
      {42, 42},
      {"text", "text"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_user_info(c.stored).ok());
    EXPECT_EQ(get_user_info(), c.answer) << c.stored.dump();
  }
  logout();
  EXPECT_FALSE(fs::exists(home / ".quorvane-userinfo"));
  EXPECT_EQ(get_user_info(), json(nullptr));
  // Content that write_user_info did not produce reads as if nothing were stored.
  qv::testing::write(home / ".quorvane-userinfo", "not encrypted");
  EXPECT_EQ(get_user_info(), json(nullptr));
  EXPECT_TRUE(stub.requests().empty());  // the service is never told
}

TEST_F(Account, LoginStatusTable) {
  // U is the user in the file and U2 the one the service reports, with a changed email. Which of
  // them appears in a row tells whether the answer came from the cache or from the reply.
  const json U = {{"id", "u1"}, {"email", "e@x.y"}};
  const json U2 = {{"id", "u1"}, {"email", "new@x.y"}};
  const json S = {{"accessToken", "tok-A"}, {"refreshToken", "tok-R"}, {"expiresAt", 5}, {"user", U}};
  // Takes the value by copy, so S and the other bases stay unchanged and calls can be nested to
  // replace several members.
  auto with = [](json v, const char* key, json value) {
    v[key] = std::move(value);
    return v;
  };
  // Answers are compared as text because the member order loggedIn, user, offline is part of the
  // result. A plain json object would sort offline before user.
  const std::string OUT = R"({"loggedIn":false,"user":null,"offline":false})";
  auto offline = [](const json& u) { return R"({"loggedIn":true,"user":)" + u.dump() + R"(,"offline":true})"; };
  auto online = [](const json& u) { return R"({"loggedIn":true,"user":)" + u.dump() + R"(,"offline":false})"; };
  const std::string CHECK_A = "GET /api/auth/verify/me [Bearer tok-A]";
  const std::string CHECK_A2 = "GET /api/auth/verify/me [Bearer tok-A2]";
  const std::string RENEW_R = R"(POST /api/refresh-token {"refreshToken":"tok-R"})";
  // Tokens are looked up inside data when the top level has no text for them. Renewed ones are
  // written to the top level, where they take precedence, and the old ones stay in data.
  const json data_tokens = {{"data", {{"accessToken", "tok-dA"}, {"refreshToken", "tok-dR"}}}, {"user", U}};
  // With no access token the check starts with the renewal. If that fails, even with a 401, the
  // sign-in is kept and reported offline, unlike a refused renewal that follows a 401 on an access
  // token.
  const json refresh_only = {{"refreshToken", "tok-R"}, {"user", U}};

  // One stored value, the scripted service and everything the check may leave behind. A 401
  // triggers at most one renewal. In "401, renewed, 500" the check with tok-A is refused, tok-R
  // yields tok-A2 and tok-R2, and the second check fails with 500: the answer is offline with the
  // cached user, but the new tokens are stored already. Losing them there would matter if the old
  // refresh token could not be used again.
  struct Case {
    const char* what;
    std::optional<json> stored;  // none: no file
    // One reply for each entry in requests, in the same order; empty where the check must not
    // contact the service.
    std::vector<StubReply> replies;
    std::string answer;
    // In this table a signed-out answer goes together with a removed file. Offline answers keep
    // the stored user and lose no token.
    std::optional<json> after;  // none: no file
    std::vector<std::string> requests;
  } cases[] = {
      {"no file", std::nullopt, {}, OUT, std::nullopt, {}},
      {"both tokens empty",
       json{{"accessToken", ""}, {"refreshToken", ""}, {"expiresAt", nullptr}, {"user", U}},
       {},
       OUT,
       std::nullopt,
       {}},
      {"not an object", json(42), {}, OUT, std::nullopt, {}},
      {"200 with data.user",
       S,
       {ok(R"({"data":{"user":{"id":"u1","email":"new@x.y"}}})")},
       online(U2),
       with(S, "user", U2),
       {CHECK_A}},
      {"200 with a top-level user",
       S,
       {ok(R"({"data":{},"user":{"id":"u1","email":"new@x.y"}})")},
       online(U2),
       with(S, "user", U2),
       {CHECK_A}},
      {"200 with a null user",
       S,
       {ok(R"({"data":{"user":null}})")},
       online(nullptr),
       with(S, "user", nullptr),
       {CHECK_A}},
      {"200 without a user keeps the cached one", S, {ok(R"({"ok":true})")}, online(U), S, {CHECK_A}},
      {"200 with JSON null", S, {ok("null")}, online(U), S, {CHECK_A}},
      {"no user stored: the value without its tokens",
       json{{"accessToken", "tok-A"}, {"refreshToken", "tok-R"}, {"expiresAt", 5}, {"name", "N"}},
       {ok("{}")},
       online(json{{"name", "N"}}),
       json{{"accessToken", "tok-A"},
            {"refreshToken", "tok-R"},
            {"expiresAt", 5},
            {"name", "N"},
            {"user", {{"name", "N"}}}},
       {CHECK_A}},
      {"200 not JSON", S, {ok("<html>")}, offline(U), S, {CHECK_A}},
      {"403", S, {status(403)}, offline(U), S, {CHECK_A}},
      {"404", S, {status(404)}, offline(U), S, {CHECK_A}},
      {"500", S, {status(500)}, offline(U), S, {CHECK_A}},
      {"no reply", S, {dropped()}, offline(U), S, {CHECK_A}},
      {"cached user inside data",
       json{{"data", {{"accessToken", "tok-dA"}, {"user", U}}}},
       {status(500)},
       offline(U),
       json{{"data", {{"accessToken", "tok-dA"}, {"user", U}}}},
       {"GET /api/auth/verify/me [Bearer tok-dA]"}},
      {"whole value cached without tokens",
       json{{"data", {{"accessToken", "tok-dA"}, {"refreshToken", "tok-dR"}, {"expiresAt", 3}, {"n", 1}}}},
       {status(500)},
       offline(json{{"data", {{"n", 1}}}}),
       json{{"data", {{"accessToken", "tok-dA"}, {"refreshToken", "tok-dR"}, {"expiresAt", 3}, {"n", 1}}}},
       {"GET /api/auth/verify/me [Bearer tok-dA]"}},
      {"a number token at the top, text inside data",
       json{{"accessToken", 7}, {"data", {{"accessToken", "tok-dA"}}}, {"user", U}},
       {ok("{}")},
       online(U),
       json{{"accessToken", 7}, {"data", {{"accessToken", "tok-dA"}}}, {"user", U}},
       {"GET /api/auth/verify/me [Bearer tok-dA]"}},
      {"tokens inside data renewed to the top",
       data_tokens,
       {status(401), ok(R"({"accessToken":"tok-A2","refreshToken":"tok-R2"})"),
        ok(R"({"data":{"user":{"id":"u1","email":"new@x.y"}}})")},
       online(U2),
       with(with(with(data_tokens, "accessToken", "tok-A2"), "refreshToken", "tok-R2"), "user", U2),
       {"GET /api/auth/verify/me [Bearer tok-dA]", R"(POST /api/refresh-token {"refreshToken":"tok-dR"})", CHECK_A2}},
      {"401 without a refresh token", with(S, "refreshToken", ""), {status(401)}, OUT, std::nullopt, {CHECK_A}},
      {"401, renewed without a new refresh token, 200",
       S,
       {status(401), ok(R"({"accessToken":"tok-A2"})"), ok("{}")},
       online(U),
       with(S, "accessToken", "tok-A2"),
       {CHECK_A, RENEW_R, CHECK_A2}},
      {"401, renewed, 401 again: no second renewal",
       S,
       {status(401), ok(R"({"accessToken":"tok-A2"})"), status(401)},
       OUT,
       std::nullopt,
       {CHECK_A, RENEW_R, CHECK_A2}},
      {"401, renewed, 500",
       S,
       {status(401), ok(R"({"accessToken":"tok-A2","refreshToken":"tok-R2"})"), status(500)},
       offline(U),
       with(with(S, "accessToken", "tok-A2"), "refreshToken", "tok-R2"),
       {CHECK_A, RENEW_R, CHECK_A2}},
      {"401, renewed, no reply",
       S,
       {status(401), ok(R"({"accessToken":"tok-A2","refreshToken":"tok-R2"})"), dropped()},
       offline(U),
       with(with(S, "accessToken", "tok-A2"), "refreshToken", "tok-R2"),
       {CHECK_A, RENEW_R, CHECK_A2}},
      {"401, renewal token only inside data",
       S,
       {status(401), ok(R"({"data":{"accessToken":"tok-A2"}})")},
       OUT,
       std::nullopt,
       {CHECK_A, RENEW_R}},
      {"401, renewal not JSON", S, {status(401), ok("x")}, OUT, std::nullopt, {CHECK_A, RENEW_R}},
      {"401, renewal refused with 400", S, {status(401), status(400)}, OUT, std::nullopt, {CHECK_A, RENEW_R}},
      {"401, renewal refused with 401", S, {status(401), status(401)}, OUT, std::nullopt, {CHECK_A, RENEW_R}},
      {"401, renewal without reply keeps the sign-in", S, {status(401), dropped()}, offline(U), S, {CHECK_A, RENEW_R}},
      {"401, renewal 503 keeps the sign-in", S, {status(401), status(503)}, offline(U), S, {CHECK_A, RENEW_R}},
      {"refresh token only, renewal refused", refresh_only, {status(401)}, offline(U), refresh_only, {RENEW_R}},
      {"refresh token only, renewal without reply", refresh_only, {dropped()}, offline(U), refresh_only, {RENEW_R}},
      {"refresh token only, renewed",
       with(refresh_only, "accessToken", ""),
       {ok(R"({"accessToken":"tok-A2"})"), ok(R"({"user":{"id":"u1","email":"new@x.y"}})")},
       online(U2),
       with(with(refresh_only, "accessToken", "tok-A2"), "user", U2),
       {RENEW_R, CHECK_A2}},
      {"an access token with CR LF is never sent",
       with(S, "accessToken", "tok-A\r\nX-Injected: 1"),
       {},
       offline(U),
       with(S, "accessToken", "tok-A\r\nX-Injected: 1"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row runs in a fresh home, so deleting has to succeed when there is no file.
    if (c.stored) ASSERT_TRUE(write_user_info(*c.stored).ok());
    else ASSERT_TRUE(delete_user_info().ok());
    stub.script(c.replies);
    AuthStatus st = check_login_status(svc);
    const std::string answer = st.to_json().dump();
    EXPECT_EQ(answer, c.answer);
    // The answer goes to the page and must not carry a token, even when the whole stored value
    // serves as the user.
    EXPECT_EQ(answer.find("tok-"), std::string::npos);
    EXPECT_EQ(read_user_info(), c.after);
    // Also empties the record, so requests of one row cannot show up in the next.
    EXPECT_EQ(sent(), c.requests);
  }
}

TEST_F(Account, LoginStatusWithoutAService) {
  const json S = {{"accessToken", "tok-A"}, {"refreshToken", "tok-R"}, {"user", {{"id", "u"}}}};
  ASSERT_TRUE(write_user_info(S).ok());
  // Having no service counts as being offline: the stored user is still signed in and the file
  // stays as it is.
  EXPECT_EQ(check_login_status(AccountService{}).to_json().dump(),
            R"({"loggedIn":true,"user":{"id":"u"},"offline":true})");
  EXPECT_EQ(read_user_info(), S);
  // An unreadable file signs out and is left as it was.
  qv::testing::write(home / ".quorvane-userinfo", "garbage");
  EXPECT_EQ(check_login_status(svc).to_json().dump(), R"({"loggedIn":false,"user":null,"offline":false})");
  EXPECT_EQ(read_file(home / ".quorvane-userinfo").value(), "garbage");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Account, OverlappingChecksRenewOnce) {
  // The service lets each refresh token renew once; a second renewal with it is refused.
  std::mutex mu;
  // Shared by the handler calls, which take mu because three checks send requests at once. The
  // loop below resets it without the lock, at a point where the threads of the previous round have
  // been joined.
  bool renewed = false;
  stub.set_handler([&](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.path == "/api/refresh-token") {
      // A check that gets this refusal after a 401 would sign out and delete the file, so a second
      // renewal shows up as a wrong answer below.
      if (renewed) return status(401);
      renewed = true;
      return ok(R"({"accessToken":"tok-A2","refreshToken":"tok-R2"})");
    }
    // only() gives an optional, so a request without the header simply compares unequal and is
    // refused.
    return r.only("Authorization") == "Bearer tok-A2" ? ok("{}") : status(401);
  });
  const json S = {{"accessToken", "tok-A"}, {"refreshToken", "tok-R"}, {"user", {{"id", "u"}}}};
  // Several rounds give the threads more chances to overlap. Each one starts again from the old
  // tokens.
  for (int round = 0; round < 3; ++round) {
    renewed = false;
    ASSERT_TRUE(write_user_info(S).ok());
    std::string answers[3];
    std::vector<std::thread> checks;
    // Capturing the loop reference is sound because it refers to an element of answers, which
    // outlives the threads. Each thread writes its own element, so they need no lock.
    for (auto& a : answers) checks.emplace_back([&] { a = check_login_status(svc).to_json().dump(); });
    for (auto& t : checks) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, R"({"loggedIn":true,"user":{"id":"u"},"offline":false})");
    auto after = read_user_info();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)["accessToken"], "tok-A2");
    EXPECT_EQ((*after)["refreshToken"], "tok-R2");
    stub.clear();
  }
}

TEST_F(Account, ACheckNeverUndoesASignInOrOutMadeMeanwhile) {
  // The empty refresh token rules out a renewal, so a 401 leads straight to signing out and thus
  // to deleting the file.
  const json S = {{"accessToken", "tok-A"}, {"refreshToken", ""}, {"user", {{"id", "old"}}}};
  const json fresh = {{"accessToken", "tok-F"}, {"refreshToken", "tok-FR"}, {"user", {{"id", "new"}}}};
  // A sign-in lands while the old token is being refused: the fresh one stays.
  ASSERT_TRUE(write_user_info(S).ok());
  // The handler runs while the check waits for its reply, which places the write between reading
  // the old token and acting on the refusal. Writing and logging out must therefore be possible
  // during a running check.
  stub.set_handler([&](const RecordedRequest&) {
    EXPECT_TRUE(write_user_info(fresh).ok());
    return status(401);
  });
  // The answer is still about the token that was checked, so it says signed out although a newer
  // sign-in is now stored.
  EXPECT_EQ(check_login_status(svc).to_json().dump(), R"({"loggedIn":false,"user":null,"offline":false})");
  EXPECT_EQ(read_user_info(), fresh);
  // A sign-out lands while the token is being confirmed: the file is not written back.
  ASSERT_TRUE(write_user_info(S).ok());
  // The reply brings a changed user, which the check would normally save. Doing so here would
  // bring back the sign-in that logout just removed.
  stub.set_handler([&](const RecordedRequest&) {
    logout();
    return ok(R"({"user":{"id":"old","email":"e"}})");
  });
  check_login_status(svc);
  EXPECT_FALSE(read_user_info().has_value());
}

TEST_F(Account, ThroughTheBridge) {
  // Runs a command by name and returns the text the page would get, or the error behind "rejected:
  // ", so both outcomes can be compared as strings.
  auto wire = [](const std::string& name, const json& args) {
    CommandOutcome o = dispatch_sync(nullptr, name, args);
    return o.ok() ? o.wire_text() : "rejected: " + o.error();
  };
  EXPECT_EQ(wire("check_login_status", json::object()), R"({"loggedIn":false,"user":null,"offline":false})");
  EXPECT_EQ(wire("get_user_info", json::object()), "null");
  EXPECT_EQ(wire("logout", json::object()), "true");
  // Argument errors name the argument and the command. A missing key and a value of the wrong type
  // have different wording, and both are compared in full.
  EXPECT_EQ(wire("send_otp", json::object()),
            "rejected: invalid args `email` for command `send_otp`: command send_otp missing required key email");
  EXPECT_EQ(wire("verify_otp", json{{"email", "a@b.c"}, {"otp", 5}}),
            "rejected: invalid args `otp` for command `verify_otp`: invalid type: integer `5`, expected a string");
  ASSERT_TRUE(write_user_info(json{{"accessToken", "tok-A"}, {"user", {{"id", "u"}}}}).ok());
  // The stored token does not cross the bridge; just the user does.
  EXPECT_EQ(wire("get_user_info", json::object()), R"({"id":"u"})");
  EXPECT_EQ(wire("logout", json::object()), "true");
  EXPECT_FALSE(read_user_info().has_value());
}
