// The settings screen's small commands through the bridge: the stored proxy
// text (0600, written whole, removed when empty), notifications on request,
// the version, the platform and the store test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "bridge/bridge.h"
#include "commands/system/system_commands.h"
#include "core/fs.h"
#include "core/version.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

using namespace qv;
using namespace qv::testing;

namespace {

class SystemSettings : public ::testing::Test {
 protected:
  TempDir home;
  ScopedHome scoped{home.path()};
  fs::path proxy_file() const { return home / kProxyFileName; }
  json call(const std::string& name, const json& args = json::object(), AppHandle* app = nullptr) {
    auto r = dispatch_sync(app, name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r.ok() ? *r : json();
  }
};

TEST_F(SystemSettings, ProxyIsStoredAsGivenAndAnsweredTrimmed) {
  EXPECT_EQ(call("get_proxy"), json(""));
  // No file and an empty text: true, and nothing is created.
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", ""}}), json(true));
  EXPECT_FALSE(fs::exists(proxy_file()));

  const std::string given = "  http://user:secret@proxy.local:8080\n";
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", given}}), json(true));
  EXPECT_EQ(read_file(proxy_file()), given);
  struct stat st {};
  ASSERT_EQ(::stat(proxy_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the text may carry a password";
  EXPECT_EQ(call("get_proxy"), json("http://user:secret@proxy.local:8080"));

  // Spaces alone are a text of their own; Unicode white space is trimmed on reading.
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", "   "}}), json(true));
  EXPECT_EQ(read_file(proxy_file()), "   ");
  EXPECT_EQ(call("get_proxy"), json(""));
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", "\xe3\x80\x80socks5://h:1 x\xc2\xa0"}}), json(true));
  EXPECT_EQ(call("get_proxy"), json("socks5://h:1 x"));

  // An old file with wider permissions is replaced by a private one.
  ASSERT_EQ(::chmod(proxy_file().c_str(), 0644), 0);
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", "http://p:1"}}), json(true));
  ASSERT_EQ(::stat(proxy_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(call("set_proxy", {{"proxyUrl", ""}}), json(true));
  EXPECT_FALSE(fs::exists(proxy_file()));
  EXPECT_EQ(call("get_proxy"), json(""));
}

TEST_F(SystemSettings, ProxyFailuresAndBadFiles) {
  { std::ofstream(proxy_file(), std::ios::binary) << "http://a\xff\xfe"; }
  EXPECT_EQ(call("get_proxy"), json("")) << "not UTF-8";

  // A folder where the file should be: neither the write nor the delete can succeed.
  fs::remove(proxy_file());
  fs::create_directories(proxy_file() / "inside");
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", "http://p:1"}}), json(false));
  EXPECT_EQ(call("set_proxy", {{"proxyUrl", ""}}), json(false));
  EXPECT_EQ(call("get_proxy"), json(""));

  for (json bad : {json(nullptr), json(5), json::array()})
    EXPECT_FALSE(dispatch_sync(nullptr, "set_proxy", {{"proxyUrl", bad}}).ok()) << bad.dump();
  EXPECT_FALSE(dispatch_sync(nullptr, "set_proxy", json::object()).ok());
}

TEST_F(SystemSettings, NotificationsTakeTitleAndBodyFromTheOptions) {
  struct Case {
    json options;
    std::string title, body;
  } cases[] = {
      {json::object(), "⚡ Quorvane", ""},
      {{{"title", "Done"}, {"body", "3 files"}}, "Done", "3 files"},
      {{{"title", ""}}, "", ""},
      {{{"title", 7}, {"body", "b"}}, "⚡ Quorvane", "b"},
      {{{"body", nullptr}, {"icon", "x"}}, "⚡ Quorvane", ""},
      {json(nullptr), "⚡ Quorvane", ""},
      {json("a text"), "⚡ Quorvane", ""},
      {json::array({"Done"}), "⚡ Quorvane", ""},
  };
  FakeApp app;
  for (const auto& c : cases) EXPECT_EQ(call("show_notification", {{"options", c.options}}, &app), json(true));
  ASSERT_EQ(app.notifications.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(app.notifications[i].first, cases[i].title) << i;
    EXPECT_EQ(app.notifications[i].second, cases[i].body) << i;
  }
  EXPECT_FALSE(dispatch_sync(&app, "show_notification", json::object()).ok()) << "the key must be present";
  EXPECT_EQ(app.notifications.size(), std::size(cases));
  // Without a desktop (the tool server) it still answers.
  EXPECT_EQ(call("show_notification", {{"options", json::object()}}), json(true));
}

TEST_F(SystemSettings, FixedAnswers) {
  EXPECT_EQ(call("get_app_version"), json(kAppVersion));
  EXPECT_EQ(call("get_platform"), json("linux"));
  EXPECT_EQ(call("is_store_build"),
            json((std::getenv("SNAP") && *std::getenv("SNAP")) || fs::exists("/.flatpak-info")));
}

}  // namespace
