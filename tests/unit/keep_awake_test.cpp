// The keep-awake switch against a stand-in logind on a private bus (as the
// system bus): on takes a sleep and idle inhibitor, off releases it, and
// without a logind the switch still answers.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "bridge/bridge.h"
#include "commands/system/insomnia.h"
#include "unit/support/private_bus.h"

using namespace qv;
using namespace qv::testing;

namespace {

const char* const kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method></interface></node>)";

// Hands out the write end of a pipe per Inhibit and keeps the read end: once
// every copy of the write end is closed, the read end reports a hang-up.
class StubLogind {
 public:
  explicit StubLogind(const std::string& address)
      : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                 [this](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
                   const gchar *what, *who, *why, *mode;
                   g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
                   int p[2];
                   if (method != "Inhibit" || ::pipe2(p, O_CLOEXEC) != 0) {
                     g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "no");
                     return;
                   }
                   GUnixFDList* fds = g_unix_fd_list_new();
                   g_unix_fd_list_append(fds, p[1], nullptr);
                   ::close(p[1]);
                   {
                     std::lock_guard<std::mutex> l(mu_);
                     calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
                     read_ends_.push_back(p[0]);
                   }
                   g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), fds);
                   g_object_unref(fds);
                 }) {}
  ~StubLogind() {
    for (int fd : read_ends_) ::close(fd);
  }
  bool ready() const { return service_.ready(); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Whether the n-th inhibitor is still held by someone.
  bool held(size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    if (n >= read_ends_.size()) return false;
    pollfd p{read_ends_[n], POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> read_ends_;
  BusService service_;
};

// One bus for the whole process.
const PrivateBus& bus() {
  static const PrivateBus* b = new PrivateBus();
  return *b;
}

bool enabled() {
  auto r = dispatch_sync(nullptr, "get_insomnia_status", json::object());
  return r.ok() && (*r)["enabled"] == true;
}

// The status as the page reads it once its switch's command has answered.
json insomnia_status() {
  auto r = dispatch_sync(nullptr, "get_insomnia_status", json::object());
  return r.ok() ? *r : json();
}

class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus().ok()) GTEST_SKIP() << "dbus-daemon is not available";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus().address().c_str(), 1);
    set_insomnia(false);
  }
  void TearDown() override { set_insomnia(false); }
};

TEST_F(KeepAwake, SwitchHoldsAndReleasesTheInhibitor) {
  StubLogind logind(bus().address());
  ASSERT_TRUE(logind.ready());
  EXPECT_FALSE(enabled());

  auto on = dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(*on, json(true));
  EXPECT_TRUE(enabled());
  // The answer came once logind had: no waiting for the status to tell the truth.
  EXPECT_EQ(insomnia_status(), (json{{"enabled", true}, {"sleepBlocked", true}}));
  ASSERT_TRUE(eventually([&] { return logind.calls().size() == 1 && logind.held(0); }));
  EXPECT_EQ(logind.calls()[0], "sleep:idle|Quorvane|Keep-awake mode is on|block");

  // A second "on" takes no second inhibitor.
  ASSERT_TRUE(dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", true}}).ok());
  ASSERT_TRUE(dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", false}}).ok());
  EXPECT_EQ(insomnia_status(), (json{{"enabled", false}, {"sleepBlocked", false}}));
  ASSERT_TRUE(eventually([&] { return !logind.held(0); })) << "off releases it";
  EXPECT_EQ(logind.calls().size(), 1u);

  // The tray's flip goes the same way.
  EXPECT_TRUE(flip_insomnia());
  ASSERT_TRUE(eventually([&] { return logind.calls().size() == 2 && logind.held(1); }));
  EXPECT_FALSE(flip_insomnia());
  ASSERT_TRUE(eventually([&] { return !logind.held(1); }));
}

TEST_F(KeepAwake, ArgumentsAreCheckedBeforeTheFlagChanges) {
  for (json bad : {json("true"), json(1), json(nullptr)}) {
    auto r = dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", bad}});
    EXPECT_FALSE(r.ok()) << bad.dump();
  }
  EXPECT_FALSE(dispatch_sync(nullptr, "set_insomnia_enabled", json::object()).ok());
  EXPECT_FALSE(enabled());
}

TEST_F(KeepAwake, WithoutLogindTheSwitchStillWorks) {
  ASSERT_TRUE(dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", true}}).ok());
  // On, but nothing blocks sleep: the page must not say it does.
  EXPECT_EQ(insomnia_status(), (json{{"enabled", true}, {"sleepBlocked", false}}));
  ASSERT_TRUE(dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", false}}).ok());
  EXPECT_FALSE(enabled());
  // A logind that turns up later is asked on the next change.
  StubLogind logind(bus().address());
  ASSERT_TRUE(logind.ready());
  ASSERT_TRUE(dispatch_sync(nullptr, "set_insomnia_enabled", json{{"enabled", true}}).ok());
  EXPECT_EQ(insomnia_status(), (json{{"enabled", true}, {"sleepBlocked", true}}));
  ASSERT_TRUE(eventually([&] {
    const size_t n = logind.calls().size();
    return n > 0 && logind.held(n - 1);
  }));
  set_insomnia(false);
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < logind.calls().size(); ++i)
      if (logind.held(i)) return false;
    return true;
  }));
}

}  // namespace
