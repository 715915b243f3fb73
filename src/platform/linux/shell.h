#pragma once
// The GTK/WebKitGTK desktop shell: the two windows, the page transport, and the
// desktop services behind AppHandle.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "media_server/media_http.h"
#include "platform/linux/notification.h"
#include "platform/linux/shortcut_x11.h"
#include "startup/app_config.h"

namespace qv::gtk {

class Shell;

class WebWindow : public AppWindow, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(Shell* shell, const WindowConfig& config);
  ~WebWindow() override;
  std::string label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_position(int x, int y) override;
  bool is_visible() const override;

  // Main thread only.
  void create(WebKitWebContext* context, const std::string& page_url);
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void run_script(const std::string& script);
  void send_shell_event(const std::string& kind, const json& value);
  Shell* shell() const { return shell_; }
  const WindowConfig& config() const { return config_; }

  // Signal plumbing (main thread).
  void on_destroyed();
  void update_card_shape();
  void on_size_or_state_changed();
  bool drag_motion(GdkDragContext* ctx, int x, int y, guint time);
  void drag_leave(GdkDragContext* ctx);
  bool drag_drop(GdkDragContext* ctx, int x, int y, guint time);
  bool drag_data(GdkDragContext* ctx, int x, int y, GtkSelectionData* data, guint time);
  // The page's web process ended: the page is loaded again, and after a second
  // end within a minute the user chooses between reloading and quitting.
  void on_page_process_ended(WebKitWebProcessTerminationReason reason);
  void reload_page();
  // While a page that ended waits for the user's answer, the window paints its own backdrop.
  bool page_ended() const { return page_ended_; }

 private:
  Status on_window(std::function<void(GtkWindow*)> fn);
  Shell* shell_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkDragContext* drag_ = nullptr;  // the outside drag we are tracking
  bool drop_pending_ = false;
  int last_w_ = -1, last_h_ = -1;
  bool last_max_ = false;
  std::string page_url_;
  std::optional<std::chrono::steady_clock::time_point> last_page_end_;
  bool page_ended_ = false;
};

class Shell : public AppHandle, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(AppContext context);
  ~Shell() override;

  // Main thread: creates the web context, the schemes and both windows.
  void build();
  // The program's exit code once the loop has ended.
  int exit_code() const { return exit_code_; }
  // Whether the loop ended for a restart.
  bool restart_requested() const { return restart_; }

  void emit(const std::string& event, const json& payload) override;
  std::shared_ptr<AppWindow> window(const std::string& label) override;
  std::shared_ptr<AppWindow> open_window(const std::string& label) override;
  std::optional<MonitorInfo> primary_monitor() override;
  Result<RgbaImage8> clipboard_read_image() override;
  Status clipboard_write_image(RgbaImage8 image) override;
  // Both return once the notification is queued for the main loop.
  Status notify(const std::string& title, const std::string& body) override;
  Status notify_replacing(const std::string& notification_id, const std::string& title,
                          const std::string& body) override;
  std::vector<std::string> run_dialog(const DialogRequest& request) override;
  Status register_shortcut(const std::string& accelerator) override;
  Status unregister_shortcuts() override;
  Status open_with_default(const std::string& path_or_uri) override;
  // Both close the delivery gate and silence notifications at once, from any thread.
  void quit(int code) override;
  void restart() override;

  const AppContext& context() const { return context_; }
  bool is_our_view(WebKitWebView* view) const;
  std::shared_ptr<WebWindow> window_for_view(WebKitWebView* view) const;
  void forget_window(const std::string& label);
  // Called on the main thread after a window was destroyed (closed for good).
  void set_window_closed_hook(std::function<void(const std::string& label)> hook) { closed_hook_ = std::move(hook); }
  // Called on the main thread when a window is asked to close; true keeps it open.
  void set_close_request_hook(std::function<bool(const std::string& label, GtkWindow* window)> hook) {
    close_request_hook_ = std::move(hook);
  }
  bool close_requested(const std::string& label, GtkWindow* window) const {
    return close_request_hook_ && close_request_hook_(label, window);
  }
  // The origins whose top frame may invoke commands.
  const std::vector<std::string>& allowed_origins() const { return origins_; }
  bool test_hooks() const { return test_hooks_; }
  std::string video_base() const { return video_server_ ? video_server_->base_url() : std::string(); }
  // Main thread: a window's page ended twice within a minute; asks once whether to reload or quit.
  void ask_about_ended_page(const std::shared_ptr<WebWindow>& window);

 private:
  AppContext context_;
  WebKitWebContext* web_context_ = nullptr;
  std::string page_base_;  // the windows' pages are this followed by their configured url
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  std::unique_ptr<GlobalShortcut> shortcut_;
  DesktopNotifier notifier_;
  std::unique_ptr<MediaHttpServer> video_server_;
  std::vector<std::string> origins_;
  int exit_code_ = 0;
  bool restart_ = false;
  bool test_hooks_ = false;
  std::function<void(const std::string&)> closed_hook_;
  std::function<bool(const std::string&, GtkWindow*)> close_request_hook_;
  std::vector<std::weak_ptr<WebWindow>> awaiting_reload_;
  bool page_end_prompt_open_ = false;

  void stop_output();
};

struct ShapeRect {
  int x, y, width, height;
  bool operator==(const ShapeRect&) const = default;
};
// A rounded card `inset` from the edges of a width x height window, as rows of
// rectangles (one per pixel row in the corners).
std::vector<ShapeRect> rounded_card_rows(int width, int height, int inset, int radius);

// Answers an http(s), mailto or tel address: whether the opener may take it.
bool openable_url(const std::string& url);

// A glob for one extension in any letter case ("*.[jJ][pP][gG]"): GTK's patterns are case-sensitive.
std::string extension_glob(std::string_view extension);
// The dialog's filter for `filter` (a floating reference, as the file chooser takes it).
GtkFileFilter* new_file_filter(const FileFilter& filter);

}  // namespace qv::gtk
