#include "platform/linux/notification.h"

#include <libnotify/notify.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "platform/linux/main_thread.h"

namespace qv::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// After a failed show the server is left alone this long: each try is a D-Bus
// round trip on the main loop, and a bus that tries to start a missing service
// can take long to say no.
constexpr auto kRetryAfterFailure = std::chrono::seconds(10);

}  // namespace

// What the main thread touches, like libnotify itself; the pending texts are shared with posting threads.
struct DesktopNotifier::State {
  bool init_tried = false;
  bool ready = false;
  bool failure_logged = false;
  std::optional<Clock::time_point> quiet_until;
  std::map<std::string, NotifyNotification*> kept;  // by replace id, for the notifier's life

  // The texts waiting for the main loop, by replace id (posts without one are not coalesced).
  struct Pending {
    std::string title, body;
  };
  std::mutex pending_mu;
  std::map<std::string, Pending> pending;
  std::atomic<bool> closed{false};  // set by any thread

  ~State() {
    // The last owner may be a posting thread; libnotify's objects are let go on the main loop.
    if (kept.empty()) return;
    run_on_main([kept = std::move(kept)] {
      for (auto& [id, n] : kept) g_object_unref(n);
    });
  }
};

namespace {

using State = DesktopNotifier::State;

bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

// libnotify warns on its own at every call without a server, twice a notification;
// the failure of the show is logged by us instead, once per run.
void drop_libnotify_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool ensure_init(State& s, const std::string& app_name) {
  QV_ASSERT_MAIN_THREAD();
  if (!s.init_tried) {
    s.init_tried = true;
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      g_log_set_handler("libnotify", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), drop_libnotify_warning,
                        nullptr);
    });
    // libnotify is set up once per process; a later call only answers that it is.
    s.ready = notify_init(app_name.c_str());
  }
  return s.ready;
}

// Asked each time: the server may have been replaced since the last one.
std::string shown_body(const std::string& body) {
  if (!server_reads_body_markup()) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

Status show_on_main(State& s, const std::string& app_name, const std::string& replace_id, const std::string& title,
                    const std::string& body) {
  if (!ensure_init(s, app_name)) return make_error("Notifications are not available");
  const std::string text = shown_body(body);
  NotifyNotification* n = nullptr;
  if (!replace_id.empty()) {
    auto it = s.kept.find(replace_id);
    if (it == s.kept.end()) {
      it = s.kept.emplace(replace_id, notify_notification_new(title.c_str(), text.c_str(), nullptr)).first;
    } else {
      notify_notification_update(it->second, title.c_str(), text.c_str(), nullptr);
    }
    n = it->second;
    g_object_ref(n);
  } else {
    n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  }
  GError* err = nullptr;
  const bool ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (ok) return {};
  std::string why = err ? err->message : "Failed to show the notification";
  if (err) g_error_free(err);
  return make_error(why);
}

void deliver(State& s, const std::string& app_name, const std::string& replace_id, const std::string& title,
             const std::string& body) {
  QV_ASSERT_MAIN_THREAD();
  if (s.closed) return;
  if (s.quiet_until && Clock::now() < *s.quiet_until) return;
  s.quiet_until.reset();
  Status shown = show_on_main(s, app_name, replace_id, title, body);
  if (shown) return;
  s.quiet_until = Clock::now() + kRetryAfterFailure;
  if (!s.failure_logged) {
    s.failure_logged = true;
    log_line("Notifications cannot be shown (not logged again in this run): " + shown.error());
  }
}

}  // namespace

DesktopNotifier::DesktopNotifier() : state_(std::make_shared<State>()) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::post(const std::string& app_name, const std::string& replace_id, const std::string& title,
                           const std::string& body) {
  std::shared_ptr<State> s = state_;
  if (s->closed) return;
  if (replace_id.empty()) {
    run_on_main([s, app_name, title, body] { deliver(*s, app_name, std::string(), title, body); });
    return;
  }
  {
    std::lock_guard<std::mutex> l(s->pending_mu);
    auto [it, fresh] = s->pending.insert_or_assign(replace_id, State::Pending{title, body});
    // Already queued: the queued show takes these texts.
    if (!fresh) return;
  }
  run_on_main([s, app_name, replace_id] {
    State::Pending p;
    {
      std::lock_guard<std::mutex> l(s->pending_mu);
      auto it = s->pending.find(replace_id);
      if (it == s->pending.end()) return;
      p = std::move(it->second);
      s->pending.erase(it);
    }
    deliver(*s, app_name, replace_id, p.title, p.body);
  });
}

void DesktopNotifier::close() {
  state_->closed = true;
  std::lock_guard<std::mutex> l(state_->pending_mu);
  state_->pending.clear();
}

Status DesktopNotifier::show(const std::string& app_name, const std::string& title, const std::string& body) {
  QV_ASSERT_MAIN_THREAD();
  return show_on_main(*state_, app_name, std::string(), title, body);
}

}  // namespace qv::gtk
