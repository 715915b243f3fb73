// Notifications reach the session bus's notification server: title and body
// as given, the body escaped only for a server that reads markup in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/linux/notification.h"
#include "unit/support/private_bus.h"

using namespace qv;
using namespace qv::testing;

namespace {

const char* const kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal></interface></node>)";

struct Shown {
  std::string app, summary, body;
  int actions = 0;
};

class StubNotificationServer {
 public:
  explicit StubNotificationServer(const std::string& address)
      : service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                 [this](const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
                   handle(method, params, call);
                 }) {}
  bool ready() const { return service_.ready(); }
  void set_markup(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    markup_ = on;
  }
  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> l(mu_);
    return shown_;
  }

 private:
  void handle(const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
    std::lock_guard<std::mutex> l(mu_);
    if (method == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "stub", "tests", "1", "1.2"));
    } else if (method == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      shown_.push_back({app, summary, body, static_cast<int>(g_variant_iter_n_children(actions))});
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", static_cast<guint32>(shown_.size())));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::mutex mu_;
  bool markup_ = true;
  std::vector<Shown> shown_;
  BusService service_;
};

// One private session bus for the process, never stopped: libnotify keeps its
// connection to the session bus, and GLib ends a process whose bus goes away.
const PrivateBus* session_bus() {
  static const PrivateBus* bus = [] {
    auto* b = new PrivateBus();
    if (b->ok()) setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }();
  return bus;
}

TEST(Notifications, ReachTheServerWithTheBodyEscapedForMarkup) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());

  const std::string body = "3 files <b>saved</b> & 1 skipped";
  ASSERT_TRUE(gtk::show_desktop_notification("Quorvane", "⚡ Quorvane", body).ok());
  server.set_markup(false);
  ASSERT_TRUE(gtk::show_desktop_notification("Quorvane", "<i>Done</i>", body).ok());
  ASSERT_TRUE(gtk::show_desktop_notification("Quorvane", "", "").ok());

  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].app, "Quorvane");
  EXPECT_EQ(shown[0].summary, "⚡ Quorvane");
  EXPECT_EQ(shown[0].body, "3 files &lt;b&gt;saved&lt;/b&gt; &amp; 1 skipped");
  EXPECT_EQ(shown[1].summary, "<i>Done</i>") << "the title is never markup";
  EXPECT_EQ(shown[1].body, body) << "a plain-text server gets the text as it is";
  EXPECT_EQ(shown[2].summary, "");
  EXPECT_EQ(shown[2].body, "");
  for (const auto& s : shown) EXPECT_EQ(s.actions, 0);
}

TEST(Notifications, NoServerIsAFailureNotACrash) {
  if (!session_bus()->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  EXPECT_FALSE(gtk::show_desktop_notification("Quorvane", "t", "b").ok());
}

}  // namespace
