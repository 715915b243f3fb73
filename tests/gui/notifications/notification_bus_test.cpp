// Notifications reach the session bus's notification server: title and body
// as given, the body escaped only for a server that reads markup in it; posts
// from any thread are shown by the main loop in order, a kept notification is
// updated in place, and a missing server is logged once. Each case makes its
// own notifier, so what one case showed or logged decides nothing in another.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/output/delivery.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/notification.h"
#include "platform/linux/shell.h"
#include "unit/support/private_bus.h"
#include "unit/support/temp_dir.h"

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
  guint32 replaces = 0;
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
      shown_.push_back({app, summary, body, static_cast<int>(g_variant_iter_n_children(actions)), replaces});
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // As a server does: a replaced notification keeps its id.
      const guint32 id = replaces ? replaces : static_cast<guint32>(shown_.size());
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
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

// libnotify's proxy, shared by the whole process, follows the server's name through signals that
// the main loop hands it: a round trip on the session connection brings in those sent so far, and
// the loop delivers them, so a server started by this case is the one the proxy talks to.
void let_libnotify_see_the_server() {
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* r =
        g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(c);
  }
  while (g_main_context_iteration(nullptr, FALSE)) {}
}

TEST(Notifications, ReachTheServerWithTheBodyEscapedForMarkup) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());
  let_libnotify_see_the_server();

  gtk::set_main_thread();
  gtk::DesktopNotifier notifier;
  const std::string body = "3 files <b>saved</b> & 1 skipped";
  ASSERT_TRUE(notifier.show("Quorvane", "⚡ Quorvane", body).ok());
  server.set_markup(false);
  ASSERT_TRUE(notifier.show("Quorvane", "<i>Done</i>", body).ok());
  ASSERT_TRUE(notifier.show("Quorvane", "", "").ok());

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

// Runs the main loop (this thread's default context) until `done` or 20 s.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

TEST(Notifications, PostsFromWorkersAreShownByTheMainLoopInOrder) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());
  let_libnotify_see_the_server();
  gtk::set_main_thread();
  gtk::DesktopNotifier notifier;

  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t, &notifier] {
      for (int i = 0; i < kEach; ++i) notifier.post("Quorvane", "", 'w' + std::to_string(t), std::to_string(i));
    });
  for (auto& w : workers) w.join();
  // Posting never waits for the server: nothing is shown until the loop runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(server.shown().empty());

  ASSERT_TRUE(pump_until([&] { return server.shown().size() >= kThreads * kEach; }));
  std::vector<int> next(kThreads, 0);
  for (const auto& s : server.shown()) {
    const int t = s.summary[1] - '0';
    EXPECT_EQ(s.body, std::to_string(next[t])) << "thread " << t << " out of order";
    ++next[t];
  }
}

TEST(Notifications, AKeptNotificationIsUpdatedInPlace) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());
  let_libnotify_see_the_server();
  gtk::set_main_thread();
  gtk::DesktopNotifier notifier;

  for (int i = 0; i < 3; ++i) {
    notifier.post("Quorvane", "folder-watcher:a", "⚡ Quorvane", "file " + std::to_string(i));
    ASSERT_TRUE(pump_until([&] { return server.shown().size() == std::size_t(i) + 1; }));
  }
  notifier.post("Quorvane", "folder-watcher:b", "⚡ Quorvane", "other");
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 4; }));
  auto shown = server.shown();
  EXPECT_EQ(shown[0].replaces, 0u);
  EXPECT_NE(shown[1].replaces, 0u) << "the second file updates the first file's notification";
  EXPECT_EQ(shown[1].replaces, shown[2].replaces);
  EXPECT_EQ(shown[2].body, "file 2");
  EXPECT_EQ(shown[3].replaces, 0u) << "another watcher has a notification of its own";

  // A burst posted before the loop runs shows once, with the last file.
  std::thread burst([&notifier] {
    for (int i = 0; i < 40; ++i)
      notifier.post("Quorvane", "folder-watcher:a", "⚡ Quorvane", "burst " + std::to_string(i));
  });
  burst.join();
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (g_main_context_iteration(nullptr, FALSE)) {}
  shown = server.shown();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[4].body, "burst 39");
  EXPECT_EQ(shown[4].replaces, shown[1].replaces);
}

// The stderr lines that are not empty.
std::size_t lines_of(const std::string& err) {
  std::size_t lines = 0;
  for (std::size_t at = err.find('\n'), from = 0; at != std::string::npos; from = at + 1, at = err.find('\n', from))
    if (!err.substr(from, at - from).empty()) ++lines;
  return lines;
}

// Posts five plain and five kept notifications and runs the loop after each pair;
// answers what was written to stderr meanwhile.
std::string post_and_capture(gtk::DesktopNotifier& notifier) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    notifier.post("Quorvane", "", "t", "b");
    notifier.post("Quorvane", "folder-watcher:a", "t", std::to_string(i));
    while (g_main_context_iteration(nullptr, FALSE)) {}
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(Notifications, NoServerIsLoggedOncePerRun) {
  if (!session_bus()->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  gtk::set_main_thread();
  gtk::DesktopNotifier notifier;
  std::string err = post_and_capture(notifier);
  EXPECT_EQ(lines_of(err), 1u) << err;
  EXPECT_NE(err.find("Notifications cannot be shown"), std::string::npos) << err;
  err = post_and_capture(notifier);
  EXPECT_EQ(err, "") << "logged again";

  // Another run's notifier: its own line, whatever the first one logged.
  gtk::DesktopNotifier next_run;
  err = post_and_capture(next_run);
  EXPECT_EQ(lines_of(err), 1u) << err;
}

TEST(Notifications, AFailureLeavesAnotherNotifierAlone) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  gtk::set_main_thread();
  gtk::DesktopNotifier failed;
  ::testing::internal::CaptureStderr();
  failed.post("Quorvane", "", "t", "no server yet");
  while (g_main_context_iteration(nullptr, FALSE)) {}
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(err.find("Notifications cannot be shown"), std::string::npos) << err;

  // The failed one keeps quiet for a while; a notifier of its own is not held back by that.
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());
  let_libnotify_see_the_server();
  gtk::DesktopNotifier notifier;
  notifier.post("Quorvane", "", "t", "shown");
  ASSERT_TRUE(pump_until([&] { return server.shown().size() == 1; }));
  EXPECT_EQ(server.shown()[0].body, "shown");
}

TEST(Notifications, NoServerIsAFailureNotACrash) {
  if (!session_bus()->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  gtk::set_main_thread();
  gtk::DesktopNotifier notifier;
  EXPECT_FALSE(notifier.show("Quorvane", "t", "b").ok());
}

TEST(Notifications, ClosedNotifierDropsWhatIsQueuedAndEveryLaterPost) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());
  let_libnotify_see_the_server();
  gtk::set_main_thread();
  gtk::DesktopNotifier notifier;
  std::thread([&notifier] {
    for (int i = 0; i < 5; ++i) {
      notifier.post("Quorvane", "", "t", "plain " + std::to_string(i));
      notifier.post("Quorvane", "folder-watcher:a", "t", "kept " + std::to_string(i));
    }
  }).join();
  notifier.close();
  notifier.post("Quorvane", "", "t", "after");
  notifier.post("Quorvane", "folder-watcher:b", "t", "after");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_TRUE(server.shown().empty()) << server.shown().size() << " shown, the first: " << server.shown()[0].body;
}

// Quit, from a thread other than the main loop's as a stop signal's or the loop itself while it
// still has a backlog: no output takes its name from then on, and what the loop holds is not shown.
TEST(Notifications, QuitClosesTheDeliveryGateAtOnceAndDropsQueuedNotifications) {
  const PrivateBus* bus = session_bus();
  if (!bus->ok()) GTEST_SKIP() << "dbus-daemon is not available";
  StubNotificationServer server(bus->address());
  ASSERT_TRUE(server.ready());
  let_libnotify_see_the_server();
  gtk::set_main_thread();
  auto shell = std::make_shared<gtk::Shell>(AppContext{});
  std::thread([&shell] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(shell->notify_replacing("folder-watcher:w", "t", std::to_string(i)).ok());
    ASSERT_TRUE(shell->notify("t", "plain").ok());
  }).join();
  ASSERT_FALSE(deliveries_stopped());
  std::thread([&shell] { shell->quit(0); }).join();
  EXPECT_TRUE(deliveries_stopped()) << "the gate waits for the main loop";
  qv::testing::TempDir t;
  auto work = open_new_work_file(t / ".x.qv-tmp-1-1.jpg");
  EXPECT_FALSE(work.ok()) << "a work file is made after Quit";
  if (work.ok()) ::close(*work);
  ASSERT_TRUE(shell->notify("t", "after").ok());
  // The loop's backlog, and then its quit, which finds no GTK loop here.
  g_log_set_handler(
      "Gtk", G_LOG_LEVEL_CRITICAL, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_TRUE(server.shown().empty()) << server.shown().size() << " shown after Quit";
}

}  // namespace
