// The shell itself: its windows by label, the web context they share, and the desktop
// services behind AppHandle that live here (the rest are in services.cpp). The windows are
// in web_window.cpp, the page transport in shell_transport.cpp, drag and drop in
// drag_drop.cpp and the GUI tests' hooks in test_hooks.cpp.
#include "platform/linux/shell.h"

#include <gtk/gtk.h>

#include "core/fs.h"
#include "core/log.h"
#include "engine/output/delivery.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/schemes.h"
#include "platform/linux/shell_parts.h"
#include "platform/linux/test_hooks.h"
#include "startup/startup.h"

namespace qv::gtk {

Status launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "Failed to open";
    // GIO reports a type with no registered program as "not supported".
    const bool no_handler = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    if (err) g_error_free(err);
    return make_error(text, no_handler ? ErrorKind::NoHandler : ErrorKind::Failed);
  }
  return {};
}

bool openable_url(const std::string& url) {
  for (const char* p : {"http://", "https://", "mailto:", "tel:"})
    if (url.starts_with(p)) return true;
  return false;
}

Shell::Shell(AppContext context) : context_(std::move(context)) {
  test_hooks_ = test_hooks::requested();
  origins_.push_back(kAppOrigin);
  if (context_.config.use_dev_server) origins_.push_back(context_.config.dev_page_url);
}

Shell::~Shell() = default;

void Shell::build() {
  QV_ASSERT_MAIN_THREAD();
  const std::string& id = context_.config.identifier;
  std::string data_dir = (fs::path(g_get_user_data_dir()) / id).string();
  std::string cache_dir = (fs::path(g_get_user_cache_dir()) / id).string();
  // One persistent store for both windows: local storage is shared and survives restarts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_schemes(web_context_, &test_hooks::served_assets(), [this](WebKitWebView* v) { return is_our_view(v); });
  video_server_ = MediaHttpServer::start();
  if (!video_server_) log_line("videos cannot be served: no loopback port");

  std::string base = std::string(kAppOrigin) + "/";
  if (context_.config.use_dev_server) base = context_.config.dev_page_url + "/";
  page_base_ = test_hooks::page_base(*this, base);
  for (const auto& wc : context_.config.windows) {
    if (!wc.create) continue;
    auto w = std::make_shared<WebWindow>(this, wc);
    {
      std::lock_guard<std::mutex> l(mu_);
      windows_[wc.label] = w;
    }
    w->create(web_context_, page_base_ + wc.url);
  }
}

std::shared_ptr<AppWindow> Shell::open_window(const std::string& label) {
  if (auto w = window(label)) return w;
  return run_on_main_sync<std::shared_ptr<AppWindow>>([this, label]() -> std::shared_ptr<AppWindow> {
    if (auto w = window(label)) return w;  // made while this call waited for the loop
    if (!web_context_) return nullptr;
    for (const auto& wc : context_.config.windows) {
      if (wc.label != label || !wc.create) continue;
      // The same web context and data manager: the new page finds the old one's local storage.
      auto w = std::make_shared<WebWindow>(this, wc);
      {
        std::lock_guard<std::mutex> l(mu_);
        windows_[wc.label] = w;
      }
      log_line("Window " + label + " was closed; making it again");
      w->create(web_context_, page_base_ + wc.url);
      return w;
    }
    return nullptr;
  });
}

bool Shell::is_our_view(WebKitWebView* view) const { return window_for_view(view) != nullptr; }

std::shared_ptr<WebWindow> Shell::window_for_view(WebKitWebView* view) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [label, w] : windows_)
    if (w->view() == view) return w;
  return nullptr;
}

void Shell::forget_window(const std::string& label) {
  {
    std::lock_guard<std::mutex> l(mu_);
    windows_.erase(label);
  }
  if (closed_hook_) closed_hook_(label);
}

std::shared_ptr<AppWindow> Shell::window(const std::string& label) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::optional<MonitorInfo> Shell::primary_monitor() {
  return run_on_main_sync<std::optional<MonitorInfo>>([]() -> std::optional<MonitorInfo> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    return MonitorInfo{r.x * scale, r.y * scale, r.width * scale, r.height * scale, double(scale)};
  });
}

Status Shell::register_shortcut(const std::string& accelerator) {
  if (accelerator.empty()) return unregister_shortcuts();
  std::weak_ptr<Shell> weak = shared_from_this();
  return run_on_main_sync<Status>([this, weak, accelerator]() -> Status {
    if (!shortcut_) {
      shortcut_ = std::make_unique<GlobalShortcut>([weak](const std::string& accel, bool pressed) {
        auto self = weak.lock();
        if (!self) return;
        test_hooks::note_shortcut(*self, pressed);
        on_global_shortcut(self, accel, pressed ? ShortcutState::Pressed : ShortcutState::Released);
      });
    }
    return shortcut_->grab(accelerator);
  });
}

Status Shell::unregister_shortcuts() {
  return run_on_main_sync<Status>([this]() -> Status {
    if (shortcut_) shortcut_->release();
    return {};
  });
}

Status Shell::open_with_default(const std::string& path_or_uri) {
  std::string uri = path_or_uri;
  // A path becomes a file: URI; anything with a scheme is passed as it is.
  if (!path_or_uri.empty() && path_or_uri[0] == '/') {
    GFile* f = g_file_new_for_path(path_or_uri.c_str());
    char* u = g_file_get_uri(f);
    uri = u;
    g_free(u);
    g_object_unref(f);
  }
  // GIO's launcher is thread-safe; commands run on the runtime, so the UI thread never waits on it.
  return launch_uri(uri);
}

// The program ends from here, not once the main loop has worked through what it still holds:
// no output takes its name and no notification is shown after this.
void Shell::stop_output() {
  close_delivery_gate();
  notifier_.close();
}

void Shell::quit(int code) {
  stop_output();
  auto self = shared_from_this();
  run_on_main([self, code] {
    self->exit_code_ = code;
    gtk_main_quit();
  });
}

void Shell::restart() {
  stop_output();
  auto self = shared_from_this();
  run_on_main([self] {
    self->exit_code_ = 0;
    self->restart_ = true;
    gtk_main_quit();
  });
}

}  // namespace qv::gtk
