#include "platform/linux/notification.h"

#include <libnotify/notify.h>

#include <mutex>

namespace qv::gtk {

namespace {

bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Status show_desktop_notification(const std::string& app_name, const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
  if (!ready) return make_error("Notifications are not available");
  std::string shown = body;
  if (server_reads_body_markup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    shown = escaped;
    g_free(escaped);
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
  GError* err = nullptr;
  const bool ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string text = err ? err->message : "Failed to show the notification";
    if (err) g_error_free(err);
    return make_error(text);
  }
  return {};
}

}  // namespace qv::gtk
