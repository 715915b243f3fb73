#include "platform/linux/notification.h"

#include <libnotify/notify.h>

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

// Main thread only, like libnotify itself.
struct NotifierState {
  bool init_tried = false;
  bool ready = false;
  bool failure_logged = false;
  std::optional<Clock::time_point> quiet_until;
  std::map<std::string, NotifyNotification*> kept;  // by replace id, for the life of the process
};

NotifierState& state() {
  QV_ASSERT_MAIN_THREAD();
  static NotifierState s;
  return s;
}

// The texts waiting for the main loop, by replace id (posts without one are not coalesced).
struct Pending {
  std::string title, body;
};
std::mutex g_pending_mu;
std::map<std::string, Pending> g_pending;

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

bool ensure_init(NotifierState& s, const std::string& app_name) {
  if (!s.init_tried) {
    s.init_tried = true;
    g_log_set_handler("libnotify", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), drop_libnotify_warning,
                      nullptr);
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

Status show_on_main(NotifierState& s, const std::string& app_name, const std::string& replace_id,
                    const std::string& title, const std::string& body) {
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

void deliver(const std::string& app_name, const std::string& replace_id, const std::string& title,
             const std::string& body) {
  NotifierState& s = state();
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

void post_desktop_notification(const std::string& app_name, const std::string& replace_id, const std::string& title,
                               const std::string& body) {
  if (replace_id.empty()) {
    run_on_main([app_name, title, body] { deliver(app_name, std::string(), title, body); });
    return;
  }
  {
    std::lock_guard<std::mutex> l(g_pending_mu);
    auto [it, fresh] = g_pending.insert_or_assign(replace_id, Pending{title, body});
    // Already queued: the queued show takes these texts.
    if (!fresh) return;
  }
  run_on_main([app_name, replace_id] {
    Pending p;
    {
      std::lock_guard<std::mutex> l(g_pending_mu);
      auto it = g_pending.find(replace_id);
      if (it == g_pending.end()) return;
      p = std::move(it->second);
      g_pending.erase(it);
    }
    deliver(app_name, replace_id, p.title, p.body);
  });
}

Status show_desktop_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  return show_on_main(state(), app_name, std::string(), title, body);
}

}  // namespace qv::gtk
