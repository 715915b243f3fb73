// The updater against a loopback https stand-in, with key pairs and
// signatures made at test time by minisign: what is installed, what is
// refused and with which text, and the events of each command.
#include "commands/updates/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/proxy.h"
#include "unit/support/connect_proxy.h"
#include "unit/support/fake_app.h"
#include "unit/support/https_stub.h"
#include "unit/support/minisign_keys.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using namespace qv::testing;

namespace {

bool eventually_true(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST(UpdateProgress, PercentIsDividedThenMultiplied) {
  struct Case {
    std::uint64_t transferred;
    std::optional<std::uint64_t> total;
    const char* dump;
  } cases[] = {
      {1048576, 3145728, R"({"percent":33.33333333333333,"total":3145728,"transferred":1048576})"},
      {2097152, 3145728, R"({"percent":66.66666666666666,"total":3145728,"transferred":2097152})"},
      {3145728, 3145728, R"({"percent":100.0,"total":3145728,"transferred":3145728})"},
      {5, std::nullopt, R"({"percent":0.0,"total":0,"transferred":5})"},
      {5, 0, R"({"percent":0.0,"total":0,"transferred":5})"},
      {7, 5, R"({"percent":140.0,"total":5,"transferred":7})"},  // neither clamped nor rounded
  };
  for (const auto& c : cases) EXPECT_EQ(update_progress_payload(c.transferred, c.total).dump(), c.dump);
}

TEST(UpdateReleaseDate, RenderedInItsOwnOffset) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"2025-03-01T12:00:00Z", "2025-03-01 12:00:00.0 +00:00:00"},
      {"2025-03-01T09:05:30.25+02:00", "2025-03-01 9:05:30.25 +02:00:00"},
      {"0999-12-31T23:59:59.123456789-05:30", "0999-12-31 23:59:59.123456789 -05:30:00"},
      {"2024-02-29t00:00:00.000000000-00:00", "2024-02-29 0:00:00.0 +00:00:00"},
      {"2025-03-01 10:00:00.1234567891z", "2025-03-01 10:00:00.123456789 +00:00:00"},
      {"2025-03-01T10:00:00.5000+23:59", "2025-03-01 10:00:00.5 +23:59:00"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2025-13-01T00:00:00Z", nullptr},
      {"2025-04-31T00:00:00Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"2025-03-01T12:60:00Z", nullptr},
      {"2025-03-01T12:00:60Z", nullptr},
      {"2025-03-01T12:00:00", nullptr},
      {"2025-03-01T12:00:00+0200", nullptr},
      {"2025-03-01T12:00:00+24:00", nullptr},
      {"2025-03-01T12:00:00.Z", nullptr},
      {"2025-03-01T12:00:00Zx", nullptr},
      {"+025-03-01T12:00:00Z", nullptr},
      {"2025-3-01T12:00:00Z", nullptr},
      {"2025-03-01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = render_release_date(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r.ok()) << c.in << " gave " << r.value();
    }
  }
}

TEST(UpdateTarget, PackageManagedPaths) {
  for (const char* p : {"/usr/bin/quorvane", "/usr/lib/quorvane/quorvane", "/bin/quorvane", "/usr/local/../bin/q"})
    EXPECT_TRUE(is_package_managed_path(p)) << p;
  for (const char* p : {"/usr/local/bin/quorvane", "/opt/quorvane/quorvane", "/home/u/.local/bin/quorvane", "/usrx/q"})
    EXPECT_FALSE(is_package_managed_path(p)) << p;
}

TEST(UpdateSignedRelease, TheTrustedCommentNamesTheOfferedNewerVersion) {
  const std::string not_ours =
      "its signature does not name a release of quorvane (the trusted comment must read \"quorvane <version>\")";
  struct Case {
    const char* comment;
    const char* offered;
    std::string error;  // empty: accepted
  } cases[] = {
      {"quorvane 4.1.0", "4.1.0", ""},
      {"  Quorvane\t4.1.0 ", "4.1.0", ""},
      {"quorvane 4.1.0-rc.2", "4.1.0-rc.2", ""},
      {"quorvane 3.5.0", "4.1.0", "it is signed as version 3.5.0, not as the offered version 4.1.0"},
      {"quorvane v4.1.0", "4.1.0", "it is signed as version v4.1.0, not as the offered version 4.1.0"},
      {"quorvane 4.1.0", "4.1.0+build.7", "it is signed as version 4.1.0, not as the offered version 4.1.0+build.7"},
      {"quorvane 3.9.9", "3.9.9", "its signed version 3.9.9 is not newer than the running version 3.9.9"},
      {"quorvane 3.0.0", "3.0.0", "its signed version 3.0.0 is not newer than the running version 3.9.9"},
      {"quorvane four", "four", "its signed version four is not newer than the running version 3.9.9"},
      {"test package", "4.1.0", not_ours},
      {"timestamp:1700000000\tfile:quorvane\thashed", "4.1.0", not_ours},
      {"quorvane 4.1.0 linux", "4.1.0", not_ours},
      {"other 4.1.0", "4.1.0", not_ours},
      {"", "4.1.0", not_ours},
  };
  for (const auto& c : cases) {
    auto st = check_signed_release(c.comment, c.offered, "3.9.9");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.comment << ": " << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << c.comment;
      EXPECT_EQ(st.error(), c.error) << c.comment;
    }
  }
}

// A release as the stand-in serves it: the manifest and the package.
struct Release {
  std::string version = "4.0.0";
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string package;
  std::optional<std::string> signature;  // the .minisig text; none leaves the entry unsigned
  std::string served;                    // the package bytes sent (the package unless tampered)
  int manifest_status = 200;
  int package_status = 200;
  bool no_length = false;
  std::string manifest_override;  // sent instead of the manifest when not empty
  std::string package_base;       // where the manifest says the package is; empty: the stand-in itself
};

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(key.ok() && other_key.ok());
    // Big enough for many chunks.
    package = "#!/bin/sh\necho updated\n#";
    for (int i = 0; package.size() < 300000; ++i) package += std::to_string(i * 7919 % 1000);
    fs::create_directories(bin);
    std::ofstream(target, std::ios::binary) << "old program";
    ::chmod(target.c_str(), 0755);
    stub.set_handler([this](const RecordedRequest& r) { return serve(r); });
  }

  Release release(bool legacy = false) {
    Release r;
    r.package = package;
    r.signature = key.sign(package, "quorvane 4.0.0", legacy);
    r.served = package;
    return r;
  }

  StubReply serve(const RecordedRequest& r) {
    std::unique_lock<std::mutex> l(mu);
    if (r.path == "/latest.json") {
      if (!current.manifest_override.empty()) return StubReply{current.manifest_status, current.manifest_override};
      json entry = {{"url", (current.package_base.empty() ? stub.base_url() : current.package_base) + "/pkg/quorvane"}};
      if (current.signature) entry["signature"] = *current.signature;
      json m = {{"version", current.version}, {"platforms", {{"linux-x86_64", entry}, {"windows-x86_64", entry}}}};
      if (current.notes) m["notes"] = *current.notes;
      if (current.pub_date) m["pub_date"] = *current.pub_date;
      return StubReply{current.manifest_status, m.dump()};
    }
    if (r.path == "/pkg/quorvane") {
      cv.wait(l, [this] { return !hold_package; });
      StubReply reply{current.package_status, current.served};
      reply.no_length = current.no_length;
      return reply;
    }
    return StubReply{404, "none"};
  }

  UpdateCommandSettings settings() {
    UpdateCommandSettings s;
    s.updater.endpoint = stub.base_url() + "/latest.json";
    s.updater.public_key = key.public_key_line();
    s.updater.current_version = "3.9.9";
    s.updater.ca_file = HttpsStub::ca_file();
    s.updater.target = target;
    s.is_store_install = [] { return false; };
    return s;
  }

  void use(Release r) {
    std::lock_guard<std::mutex> l(mu);
    current = std::move(r);
  }
  int package_requests() {
    int n = 0;
    for (const auto& r : stub.requests()) n += r.path == "/pkg/quorvane";
    return n;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin))
      if (e.path() != target) names.push_back(e.path().filename().string());
    return names;
  }
  static std::vector<json> statuses(FakeApp& app) {
    std::vector<json> out;
    for (auto& e : app.events_named("updater-status")) out.push_back(e.second);
    return out;
  }
  static std::vector<json> progress(FakeApp& app) {
    std::vector<json> out;
    for (auto& e : app.events_named("updater-progress")) out.push_back(e.second);
    return out;
  }

  MinisignKey key, other_key;
  std::string package;
  TempDir dir;
  fs::path bin = dir / "app";
  fs::path target = bin / "quorvane";
  std::mutex mu;
  std::condition_variable cv;
  bool hold_package = false;
  Release current;
  HttpsStub stub;  // last: stopped first, before what its handler uses
};

TEST_F(Updates, ASignedNewerPackageInstallsWithProgressInOrder) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "old program";
    use(release(legacy));
    FakeApp app;
    auto answer = download_update(&app, settings());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (json{{"success", true}}));
    EXPECT_EQ(read_file(target), package);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(leftovers().empty());

    // Progress: every chunk counted once, in order, then the one closing status.
    auto events = app.events();
    ASSERT_GE(events.size(), 3u);
    std::uint64_t last = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].first, "updater-progress") << i;
      const json& p = events[i].second;
      const std::uint64_t t = p["transferred"];
      EXPECT_GT(t, last);
      last = t;
      EXPECT_EQ(p["total"], package.size());
      EXPECT_EQ(p["percent"].get<double>(), static_cast<double>(t) / static_cast<double>(package.size()) * 100.0);
    }
    EXPECT_EQ(last, package.size());
    EXPECT_EQ(events.back(), (std::pair<std::string, json>{"updater-status", {{"status", "update-downloaded"}}}));
  }
}

TEST_F(Updates, WithoutADeclaredLengthPercentStaysZero) {
  Release r = release();
  r.no_length = true;
  use(r);
  FakeApp app;
  auto answer = download_update(&app, settings());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["success"], true);
  auto p = progress(app);
  ASSERT_FALSE(p.empty());
  for (const auto& e : p) {
    EXPECT_EQ(e["percent"].dump(), "0.0");
    EXPECT_EQ(e["total"], 0);
  }
  EXPECT_EQ(p.back()["transferred"], package.size());
  EXPECT_EQ(read_file(target), package);
}

TEST_F(Updates, RefusedDownloadsInstallNothing) {
  const std::string other_id = [&] {
    auto s = minisign::parse_signature(other_key.sign("x"));
    return s ? minisign::key_id_text(s->key_id) : std::string();
  }();
  const std::string our_id = minisign::key_id_text(minisign::parse_public_key(key.public_key_line())->key_id);
  struct Case {
    const char* what;
    std::function<void(Release&)> change;
    std::string error;
    bool fetched;  // the package was downloaded before the refusal
  } cases[] = {
      {"a tampered package", [](Release& r) { r.served[r.served.size() / 2] ^= 0x20; },
       "The update was refused: The signature does not verify", true},
      {"a longer package", [](Release& r) { r.served += "\n"; },
       "The update was refused: The signature does not verify", true},
      {"another key", [&](Release& r) { r.signature = other_key.sign(r.package, "quorvane 4.0.0"); },
       "The update was refused: The signature was made with another key (key id " + other_id + ", expected " + our_id +
           ")",
       false},
      {"an edited trusted comment",
       [](Release& r) { r.signature = with_trusted_comment(*r.signature, "quorvane 9.0.0"); },
       "The update was refused: The signature's trusted comment does not verify", false},
      {"a missing package", [](Release& r) { r.package_status = 404; },
       "The update package could not be downloaded: HTTP 404 Not Found", true},
      {"an empty package", [](Release& r) { r.served.clear(); }, "The update package is empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Release r = release();
    c.change(r);
    use(r);
    stub.clear();
    FakeApp app;
    auto answer = download_update(&app, settings());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (json{{"error", c.error}, {"success", false}}));
    EXPECT_EQ(statuses(app), (std::vector<json>{{{"error", c.error}, {"status", "error"}}}));
    EXPECT_EQ(package_requests(), c.fetched ? 1 : 0);
    if (!c.fetched) { EXPECT_TRUE(progress(app).empty()); }
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_TRUE(leftovers().empty());
  }
}

// A proxy that refuses (a wrong password: 407; a target it forbids: 403) is told
// apart from the manifest's answer: the user reads that the proxy refused, with its status.
TEST_F(Updates, ARefusingProxyIsToldApartFromTheManifest) {
  TempDir home;
  ScopedHome scoped(home.path());
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
  ConnectProxy proxy;
  ASSERT_TRUE(store_proxy("http://ann:wrong-pw@127.0.0.1:" + std::to_string(proxy.port())));
  use(release());
  FakeApp passing;
  EXPECT_EQ(check_for_updates(&passing, settings())["updateAvailable"], true) << "the proxy carries the check";

  for (int status : {407, 403}) {
    SCOPED_TRACE(status);
    proxy.refuse(status);
    const std::string refused = http::proxy_refused_text(status);
    FakeApp app;
    const json answer = check_for_updates(&app, settings());
    EXPECT_EQ(answer["success"], false);
    EXPECT_NE(answer.value("error", "").find(refused), std::string::npos) << answer.dump();
    EXPECT_EQ(statuses(app).back().value("error", ""), answer.value("error", ""));
    auto download = download_update(&app, settings());
    ASSERT_FALSE(download.ok());
    EXPECT_NE(download.error().find(refused), std::string::npos) << download.error();
    EXPECT_EQ(download.error().find("password"), std::string::npos);
    EXPECT_EQ(download.error().find("wrong-pw"), std::string::npos);
  }

  // The manifest comes through, the package's host is refused.
  HttpsStub packages([this](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(mu);
    return StubReply{200, current.served};
  });
  Release r = release();
  r.package_base = packages.base_url();
  use(r);
  proxy.refuse(407, std::stoi(packages.base_url().substr(packages.base_url().rfind(':') + 1)));
  FakeApp app;
  auto answer = download_update(&app, settings());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->value("error", ""), "The update package could not be downloaded: " + http::proxy_refused_text(407));
  EXPECT_TRUE(packages.requests().empty());
  EXPECT_EQ(read_file(target), "old program");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Updates, AnOlderSignedPackageOfferedAsNewerIsRefused) {
  // The manifest is not signed: it offers 4.1.0, but the package was signed as the older 3.5.0.
  Release r = release();
  r.version = "4.1.0";
  r.signature = key.sign(package, "quorvane 3.5.0");
  use(r);
  FakeApp app;
  auto answer = download_update(&app, settings());
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string error = "The update was refused: it is signed as version 3.5.0, not as the offered version 4.1.0";
  EXPECT_EQ(*answer, (json{{"error", error}, {"success", false}}));
  EXPECT_EQ(statuses(app), (std::vector<json>{{{"error", error}, {"status", "error"}}}));
  EXPECT_EQ(package_requests(), 0) << "refused before anything is fetched";
  EXPECT_EQ(read_file(target), "old program");
  EXPECT_TRUE(leftovers().empty());

  // The same package signed as the version offered installs.
  r.signature = key.sign(package, "quorvane 4.1.0");
  use(r);
  FakeApp app2;
  answer = download_update(&app2, settings());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, (json{{"success", true}}));
  EXPECT_EQ(read_file(target), package);
}

TEST_F(Updates, CheckAndDownloadAnswersByManifest) {
  struct Case {
    const char* what;
    std::function<void(Release&)> change;
    json check_answer;
    std::vector<json> check_events;
    std::optional<std::string> download_rejection;  // else the answer below
    json download_answer;
    std::vector<json> download_events;
  };
  const json not_available = {{"status", "update-not-available"}};
  const json checking = {{"status", "checking"}};
  auto check_error = [](const std::string& t) { return json{{"error", t}, {"status", "error"}}; };
  Case cases[] = {
      {"an older version",
       [](Release& r) { r.version = "3.9.8"; },
       {{"success", true}, {"updateAvailable", false}},
       {checking, not_available},
       std::nullopt,
       {{"error", "No update available"}, {"success", false}},
       {not_available}},
      {"the same version",
       [](Release& r) { r.version = "v3.9.9"; },
       {{"success", true}, {"updateAvailable", false}},
       {checking, not_available},
       std::nullopt,
       {{"error", "No update available"}, {"success", false}},
       {not_available}},
      {"a pre-release of this version",
       [](Release& r) { r.version = "3.9.9-rc.1"; },
       {{"success", true}, {"updateAvailable", false}},
       {checking, not_available},
       std::nullopt,
       {{"error", "No update available"}, {"success", false}},
       {not_available}},
      {"an unsigned entry",
       [](Release& r) { r.signature.reset(); },
       {{"error", "The update for linux-x86_64 is not signed"}, {"success", false}},
       {checking, check_error("The update for linux-x86_64 is not signed")},
       "The update for linux-x86_64 is not signed",
       {},
       {}},
      {"an error status",
       [](Release& r) { r.manifest_status = 404; },
       {{"error", kNoUpdatesText}, {"success", false}},
       {checking, check_error(kNoUpdatesText)},
       "Could not fetch a valid release JSON from the remote",
       {},
       {}},
      {"no JSON",
       [](Release& r) { r.manifest_override = "<html>"; },
       {{"error", kNoUpdatesText}, {"success", false}},
       {checking, check_error(kNoUpdatesText)},
       "The update manifest is not valid JSON",
       {},
       {}},
      {"no version",
       [](Release& r) { r.version = "four"; },
       {{"error", "The update manifest has no valid version"}, {"success", false}},
       {checking, check_error("The update manifest has no valid version")},
       "The update manifest has no valid version",
       {},
       {}},
      {"nothing for this platform",
       [](Release& r) { r.manifest_override = R"({"version":"9.0.0","platforms":{}})"; },
       {{"success", true}, {"updateAvailable", false}},
       {checking, not_available},
       std::nullopt,
       {{"error", "No update available"}, {"success", false}},
       {not_available}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Release r = release();
    c.change(r);
    use(r);
    stub.clear();
    FakeApp check_app;
    EXPECT_EQ(check_for_updates(&check_app, settings()), c.check_answer);
    EXPECT_EQ(statuses(check_app), c.check_events);
    EXPECT_TRUE(progress(check_app).empty());

    FakeApp app;
    auto answer = download_update(&app, settings());
    if (c.download_rejection) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), *c.download_rejection);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, c.download_answer);
    }
    EXPECT_EQ(statuses(app), c.download_events);
    EXPECT_EQ(package_requests(), 0);
    EXPECT_EQ(read_file(target), "old program");
  }
}

TEST_F(Updates, AnOfferedUpdateIsDescribedAlikeInEventAndAnswer) {
  Release r = release();
  r.notes = "Faster video";
  r.pub_date = "2025-03-01T09:05:30.25+02:00";
  use(r);
  FakeApp app;
  const json answer = check_for_updates(&app, settings());
  EXPECT_EQ(answer, (json{{"releaseDate", "2025-03-01 9:05:30.25 +02:00:00"},
                          {"releaseNotes", "Faster video"},
                          {"success", true},
                          {"updateAvailable", true},
                          {"version", "4.0.0"}}));
  auto events = statuses(app);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"status", "checking"}}));
  EXPECT_EQ(events[1].dump(),
            R"({"info":{"releaseDate":"2025-03-01 9:05:30.25 +02:00:00","releaseNotes":"Faster video",)"
            R"("version":"4.0.0"},"status":"update-available"})");
  EXPECT_EQ(package_requests(), 0) << "a check fetches no package";

  // No notes or date: empty texts; the start-up check sees the same update.
  use(release());
  FakeApp plain;
  auto a = check_for_updates(&plain, settings());
  EXPECT_EQ(a["releaseDate"], "");
  EXPECT_EQ(a["releaseNotes"], "");
  EXPECT_EQ(statuses(plain)[1]["info"], (json{{"releaseDate", ""}, {"releaseNotes", ""}, {"version", "4.0.0"}}));
  auto startup = startup_update_check(settings().updater);
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->version, "4.0.0");
  Release old = release();
  old.version = "1.0.0";
  use(old);
  EXPECT_FALSE(startup_update_check(settings().updater).has_value());
}

TEST_F(Updates, StoreInstallationsAndBuildsWithoutUpdates) {
  UpdateCommandSettings store = settings();
  store.is_store_install = [] { return true; };
  FakeApp app;
  EXPECT_EQ(check_for_updates(&app, store).dump(),
            R"({"isStoreVersion":true,"message":"You are using the Microsoft Store version. Updates are delivered )"
            R"(automatically by the Microsoft Store.","success":true,"updateAvailable":false})");
  EXPECT_EQ(statuses(app), (std::vector<json>{{{"status", "checking"}},
                                              {{"message", kStoreManagedText}, {"status", "store-managed"}}}));
  FakeApp download_app;
  EXPECT_EQ(*download_update(&download_app, store),
            (json{{"error", "Updates are managed automatically by the Microsoft Store."}, {"success", false}}));
  EXPECT_TRUE(download_app.events().empty());
  EXPECT_TRUE(stub.requests().empty()) << "the updater is not asked";

  // No endpoint or no key: no update is offered, with a text the page shows as a development build.
  for (auto unset : {&UpdaterSettings::endpoint, &UpdaterSettings::public_key}) {
    UpdateCommandSettings none = settings();
    none.updater.*unset = "";
    FakeApp a;
    EXPECT_EQ(check_for_updates(&a, none), (json{{"error", kUpdatesNotConfiguredText}, {"success", false}}));
    EXPECT_NE(std::string(kUpdatesNotConfiguredText).find("development"), std::string::npos);
    FakeApp d;
    auto r = download_update(&d, none);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kUpdatesNotConfiguredText);
    EXPECT_TRUE(d.events().empty());
    EXPECT_FALSE(startup_update_check(none.updater).has_value());
  }
  EXPECT_TRUE(stub.requests().empty());

  // The build's own settings are empty: the same through the bridge.
  FakeApp bridge_app;
  auto through = dispatch_sync(&bridge_app, "check_for_updates", json::object());
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(*through, (json{{"error", kUpdatesNotConfiguredText}, {"success", false}}));
  auto install = dispatch_sync(&bridge_app, "install_update", json::object());
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(bridge_app.restarts, 1);
}

TEST_F(Updates, AProgramThatCannotReplaceItselfRefusesBeforeFetching) {
  use(release());
  UpdateCommandSettings managed = settings();
  managed.updater.target = "/usr/bin/quorvane-not-here";
  FakeApp app;
  auto answer = download_update(&app, managed);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, (json{{"error", kPackageManagedText}, {"success", false}}));
  EXPECT_EQ(statuses(app), (std::vector<json>{{{"error", kPackageManagedText}, {"status", "error"}}}));
  EXPECT_EQ(package_requests(), 0);

  UpdateCommandSettings missing = settings();
  missing.updater.target = dir / "no-such-folder" / "quorvane";
  auto gone = download_update(&app, missing);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ((*gone)["success"], false);
  EXPECT_EQ(package_requests(), 0);
}

TEST_F(Updates, ASecondDownloadWhileOneRunsIsRefused) {
  use(release());
  {
    std::lock_guard<std::mutex> l(mu);
    hold_package = true;
  }
  FakeApp first_app;
  CommandOutcome first = make_error("not run");
  std::thread first_run([&] { first = download_update(&first_app, settings()); });
  ASSERT_TRUE(eventually_true([&] { return package_requests() == 1; }));

  FakeApp second_app;
  auto second = download_update(&second_app, settings());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (json{{"error", kUpdateDownloadRunningText}, {"success", false}}));
  EXPECT_TRUE(second_app.events().empty());
  {
    std::lock_guard<std::mutex> l(mu);
    hold_package = false;
  }
  cv.notify_all();
  first_run.join();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (json{{"success", true}}));
  EXPECT_EQ(read_file(target), package);
  EXPECT_EQ(package_requests(), 1);
}

}  // namespace
