#include "platform/linux/shell.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "commands/windows/dropzone.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_scripts.h"
#include "platform/linux/schemes.h"
#include "startup/assets.h"
#include "startup/startup.h"

#ifdef QV_TEST_HOOKS
namespace qv {
// The GUI test's page (tests/gui/page under /__test__/), generated into the test build only.
const EmbeddedAssetSet& test_page_assets();
}  // namespace qv
#endif

namespace qv::gtk {

namespace {

#ifdef QV_TEST_HOOKS
// Test builds: QUORVANE_TEST_PAGE=app keeps the real page under the test hooks and logs each command
// name a window invokes, so a smoke test can see the page talk to us.
bool real_page_under_test() {
  static const bool on = [] {
    const char* v = std::getenv("QUORVANE_TEST_PAGE");
    return v && std::string(v) == "app";
  }();
  return on;
}
#endif

std::string safe_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

#ifdef QV_TEST_HOOKS
// The page's table with the test page's files (all under /__test__/) merged in, in path order.
const EmbeddedAssetSet& served_assets() {
  static const std::vector<EmbeddedFile> files = [] {
    const EmbeddedAssetSet& page = embedded_assets();
    const EmbeddedAssetSet& test = test_page_assets();
    std::vector<EmbeddedFile> all(page.files, page.files + page.count);
    all.insert(all.end(), test.files, test.files + test.count);
    std::sort(all.begin(), all.end(),
              [](const EmbeddedFile& a, const EmbeddedFile& b) { return std::string_view(a.path) < b.path; });
    return all;
  }();
  static const EmbeddedAssetSet set{files.data(), files.size(), embedded_assets().placeholder};
  return set;
}
#else
const EmbeddedAssetSet& served_assets() { return embedded_assets(); }
#endif

// The shell's own operations start with these; the rest go to the command table.
bool shell_command(const std::string& cmd) {
#ifdef QV_TEST_HOOKS
  if (starts_with(cmd, "__test:")) return true;
#endif
  return starts_with(cmd, "__shell:");
}

// One invoke's reply: answered exactly once, on the main thread; an invoke
// whose answer never came is answered with an error when the last owner goes.
class Answer {
 public:
  Answer(WebKitScriptMessageReply* reply, JSCContext* ctx) : reply_(webkit_script_message_reply_ref(reply)), ctx_(ctx) {
    g_object_ref(ctx_);
  }
  ~Answer() {
    if (!sent_.exchange(true)) {
      WebKitScriptMessageReply* reply = reply_;
      JSCContext* ctx = ctx_;
      run_on_main([reply, ctx] {
        webkit_script_message_reply_return_error_message(reply, "internal error: the command gave no answer");
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    }
  }
  void send(CommandOutcome outcome) {
    if (sent_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    auto out = std::make_shared<CommandOutcome>(std::move(outcome));
    run_on_main([reply, ctx, out] {
      if (out->ok()) {
        std::string text = out->wire_text();
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, out->error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> sent_{false};
};

bool own_origin(const Shell& shell, const char* uri) {
  if (!uri) return false;
  std::string u = uri;
  for (const auto& o : shell.allowed_origins())
    if (u == o || starts_with(u, o + "/") || starts_with(u, o + "?") || starts_with(u, o + "#")) return true;
  return false;
}

Status launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "Failed to open";
    if (err) g_error_free(err);
    return make_error(text);
  }
  return {};
}

// The shell's own operations a page may call (window, opener, test hooks).
// The opener answers from the runtime: launching a handler may wait on the disk or on D-Bus.
void shell_operation(WebWindow& w, const std::string& cmd, const json& args,
                     const std::function<void(CommandOutcome)>& reply) {
  QV_ASSERT_MAIN_THREAD();
  Shell& shell = *w.shell();
  const std::string& label = w.config().label;
  if (cmd == "__shell:window") {
    std::string op =
        args.is_object() && args.contains("op") && args["op"].is_string() ? args["op"].get<std::string>() : "";
    if (!shell.context().capability.allows(label, "window:" + op))
      return reply(make_error("window." + op + " not allowed"));
    GtkWindow* win = w.gtk_window();
    if (!win) return reply(make_error("window not found"));
    if (op == "minimize") {
      gtk_window_iconify(win);
    } else if (op == "toggle_maximize") {
      if (w.config().maximizable && w.config().resizable) {
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
      }
    } else if (op == "close") {
      gtk_window_close(win);
    } else if (op == "is_maximized") {
      return reply(json(bool(gtk_window_is_maximized(win))));
    } else if (op == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return reply(make_error("no pointer"));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
    return reply(json(nullptr));
  }
  if (cmd == "__shell:open") {
    if (!shell.context().capability.allows(label, "opener:open")) return reply(make_error("opener.open not allowed"));
    std::string url =
        args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    if (!openable_url(url)) return reply(make_error("Not allowed to open " + url));
    if (!Runtime::global().spawn_blocking([url, reply] {
          auto st = launch_uri(url);
          reply(st ? CommandOutcome(json(nullptr)) : CommandOutcome(make_error(st.error())));
        }))
      reply(make_error("The program is shutting down"));
    return;
  }
#ifdef QV_TEST_HOOKS
  if (shell.test_hooks()) {
    if (cmd == "__test:emit") {
      shell.emit(args.value("event", std::string("qv-test")), args.contains("payload") ? args["payload"] : json());
      return reply(json(true));
    }
    if (cmd == "__test:console") {
      std::string line = "CONSOLE " + args.value("level", std::string("log")) + " " + args.value("text", std::string());
      std::fprintf(stdout, "%s\n", sanitize_utf8(line).c_str());
      std::fflush(stdout);
      return reply(json(nullptr));
    }
    if (cmd == "__test:info") return reply(json{{"home", home_dir_or_dot().string()}, {"label", label}});
  }
#endif
  return reply(make_error(command_not_found_text(cmd)));
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  QV_ASSERT_MAIN_THREAD();
  auto* weak = static_cast<std::weak_ptr<WebWindow>*>(data);
  auto w = weak->lock();
  if (!w || !w->view()) {
    webkit_script_message_reply_return_error_message(reply, "window not found");
    return TRUE;
  }
  // Only our own page may call in; the relay already checks its top frame.
  if (!own_origin(*w->shell(), webkit_web_view_get_uri(w->view()))) {
    webkit_script_message_reply_return_error_message(reply, "invoke refused for this origin");
    return TRUE;
  }
  std::optional<json> msg;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    msg = parse_json(text ? text : "");
    g_free(text);
  }
  if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid invoke message");
    return TRUE;
  }
  std::string cmd = (*msg)["cmd"].get<std::string>();
#ifdef QV_TEST_HOOKS
  if (w->shell()->test_hooks() && real_page_under_test() && !starts_with(cmd, "__test:")) {
    std::fprintf(stdout, "INVOKE %s %s\n", w->config().label.c_str(), sanitize_utf8(cmd).c_str());
    std::fflush(stdout);
  }
#endif
  json args = msg->contains("args") ? (*msg)["args"] : json::object();
  auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(value));
  try {
    if (shell_command(cmd)) {
      shell_operation(*w, cmd, args, [answer](CommandOutcome o) { answer->send(std::move(o)); });
      return TRUE;
    }
    AppHandle* app = w->shell();
    if (!dispatch_command(app, cmd, args, false, [answer](CommandOutcome o) { answer->send(std::move(o)); }))
      answer->send(make_error(command_not_found_text(cmd)));
  } catch (const std::exception& e) {
    answer->send(make_error(std::string("internal error: ") + e.what()));
  } catch (...) { answer->send(make_error("internal error")); }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<WebWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (own_origin(*w->shell(), uri) || u == "about:blank" || u == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Away from our origin: refused; links to outside addresses open in the system's handler.
  webkit_policy_decision_ignore(decision);
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 webkit_navigation_action_is_user_gesture(action);
  if (clicked && openable_url(u)) {
    Runtime::global().spawn_blocking([u] {
      auto st = launch_uri(u);
      if (!st) log_line("Failed to open " + u + ": " + st.error());
    });
  }
  return TRUE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The window-event hook: the drop zone's close request becomes a hide.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  QV_ASSERT_MAIN_THREAD();
  auto* w = static_cast<WebWindow*>(data);
  try {
    if (on_dropzone_window_event(w->shell(), w->config().label, WindowEventType::CloseRequested)) return TRUE;
    return w->shell()->close_requested(w->config().label, w->gtk_window()) ? TRUE : FALSE;
  } catch (...) {
    log_line("Failed to handle the close request of window " + w->config().label + "; it closes");
    return FALSE;
  }
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<WebWindow*>(data)->on_destroyed(); }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<WebWindow*>(data)->on_page_process_ended(reason);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    default: return "was ended";
  }
}

// The answers of the prompt after a second end of the page within a minute.
enum PageEndResponse { kPageEndReload = 1, kPageEndQuit = 2 };

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->on_size_or_state_changed();
  return FALSE;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  return static_cast<WebWindow*>(data)->drag_motion(ctx, x, y, time);
}
void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!gtk_drag_get_source_widget(ctx)) {
    w->drag_leave(ctx);
    g_signal_stop_emission_by_name(widget, "drag-leave");
  }
}
gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  return static_cast<WebWindow*>(data)->drag_drop(ctx, x, y, time);
}
void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
  if (static_cast<WebWindow*>(data)->drag_data(ctx, x, y, sel, time))
    g_signal_stop_emission_by_name(widget, "drag-data-received");
}

GdkPixbuf* pixbuf_from_rgba(const RgbaImage8& img) {
  if (img.width == 0 || img.height == 0 || img.pixels.size() != std::size_t(img.width) * img.height * 4) return nullptr;
  auto* copy = new std::vector<std::uint8_t>(img.pixels);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height), int(img.width * 4),
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

// Cuts a transparent window to its card while no compositing manager runs (and undoes the cut
// when one starts): shown without one, the transparent corners would be black.
void apply_card_shape(GtkWidget* win, const WindowConfig& c) {
  QV_ASSERT_MAIN_THREAD();
  if (c.card_radius <= 0 || !gtk_widget_get_realized(win)) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(win))) {
    gtk_widget_shape_combine_region(win, nullptr);
    gtk_widget_input_shape_combine_region(win, nullptr);
    return;
  }
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(win), &w, &h);
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : rounded_card_rows(w, h, c.card_inset, c.card_radius)) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(win, region);
  gtk_widget_input_shape_combine_region(win, region);
  cairo_region_destroy(region);
}

// Connected with the GtkWindow as its object, so the connection ends with the window.
void on_composited_changed(GdkScreen*, gpointer window) {
  if (auto* w = static_cast<WebWindow*>(g_object_get_data(G_OBJECT(window), "qv-web-window"))) w->update_card_shape();
}

}  // namespace

std::vector<ShapeRect> rounded_card_rows(int width, int height, int inset, int radius) {
  std::vector<ShapeRect> out;
  const int w = width - 2 * inset, h = height - 2 * inset;
  if (w <= 0 || h <= 0) return out;
  const int r = std::min({radius, w / 2, h / 2});
  for (int y = 0; y < r; ++y) {
    // The corner circle's edge at the middle of this pixel row.
    const double dy = r - y - 0.5;
    const int dx = int(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    out.push_back({inset + dx, inset + y, w - 2 * dx, 1});
  }
  if (h - 2 * r > 0) out.push_back({inset, inset + r, w, h - 2 * r});
  for (int y = r - 1; y >= 0; --y) {
    const double dy = r - y - 0.5;
    const int dx = int(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    out.push_back({inset + dx, inset + h - 1 - y, w - 2 * dx, 1});
  }
  return out;
}

bool openable_url(const std::string& url) {
  for (const char* p : {"http://", "https://", "mailto:", "tel:"})
    if (starts_with(url, p)) return true;
  return false;
}

// ---- WebWindow --------------------------------------------------------------

WebWindow::WebWindow(Shell* shell, const WindowConfig& config) : shell_(shell), config_(config) {}

WebWindow::~WebWindow() = default;

Status WebWindow::on_window(std::function<void(GtkWindow*)> fn) {
  auto self = shared_from_this();
  return run_on_main_sync<Status>([self, fn]() -> Status {
    QV_ASSERT_MAIN_THREAD();
    if (!self->window_) return make_error("window not found");
    fn(self->window_);
    return {};
  });
}

Status WebWindow::show() {
  return on_window([](GtkWindow* w) { gtk_widget_show_all(GTK_WIDGET(w)); });
}
Status WebWindow::hide() {
  return on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Status WebWindow::unminimize() {
  return on_window([](GtkWindow* w) { gtk_window_deiconify(w); });
}
Status WebWindow::set_focus() {
  return on_window([](GtkWindow* w) { gtk_window_present(w); });
}
Status WebWindow::set_always_on_top(bool on) {
  return on_window([on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
}
Status WebWindow::set_position(int x, int y) {
  return on_window([x, y](GtkWindow* w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (scale < 1) scale = 1;
    gtk_window_move(w, x / scale, y / scale);
  });
}
bool WebWindow::is_visible() const {
  auto self = std::const_pointer_cast<WebWindow>(shared_from_this());
  return run_on_main_sync<bool>([self] { return self->window_ && gtk_widget_get_visible(GTK_WIDGET(self->window_)); });
}

void WebWindow::create(WebKitWebContext* context, const std::string& page_url) {
  QV_ASSERT_MAIN_THREAD();
  const WindowConfig& c = config_;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(win);
  gtk_window_set_title(window_, c.title.c_str());
  gtk_window_set_default_size(window_, c.width, c.height);
  GdkGeometry geo{};
  int hints = GDK_HINT_MIN_SIZE;
  geo.min_width = c.min_width;
  geo.min_height = c.min_height;
  if (c.max_width && c.max_height) {
    geo.max_width = *c.max_width;
    geo.max_height = *c.max_height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, &geo, GdkWindowHints(hints));
  gtk_window_set_resizable(window_, c.resizable);
  gtk_window_set_decorated(window_, c.decorations);
  gtk_window_set_deletable(window_, c.closable);
  gtk_window_set_keep_above(window_, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, c.skip_taskbar);
  gtk_window_set_accept_focus(window_, c.focusable);
  gtk_window_set_focus_on_map(window_, c.focus);
  if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = pixbuf_from_rgba(shell_->context().default_window_icon)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  if (c.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string shell_js = page_shell_script(c.label, shell_->video_base());
  WebKitUserScript* shell_script =
      webkit_user_script_new(shell_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shell_script);
  webkit_user_script_unref(shell_script);
#ifdef QV_TEST_HOOKS
  if (shell_->test_hooks()) {
    std::string echo_js = page_console_echo_script();
    WebKitUserScript* echo = webkit_user_script_new(echo_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, echo);
    webkit_user_script_unref(echo);
  }
#endif
  std::string bridge_js = page_bridge_script(shell_->allowed_origins());
  WebKitUserScript* bridge_script =
      webkit_user_script_new_for_world(bridge_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge_script);
  webkit_user_script_unref(bridge_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kInvokeHandler, kBridgeWorld);
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::quorvane", G_CALLBACK(on_invoke),
      new std::weak_ptr<WebWindow>(shared_from_this()),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<WebWindow>*>(p); }, GConnectFlags(0));

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
#ifdef QV_TEST_HOOKS
  // WebKit's own console lines (script errors among them) go to stderr.
  if (shell_->test_hooks()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create_view), this);
  if (c.drag_drop_enabled) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_configure), this);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
  page_url_ = page_url;
  webkit_web_view_load_uri(view_, page_url.c_str());
  if (c.visible) {
    gtk_widget_show_all(win);
  } else {
    // Created but unmapped: it exists on the display until it is shown.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(win);
  }
  if (c.card_radius > 0 && c.transparent) {
    g_object_set_data(G_OBJECT(win), "qv-web-window", this);
    update_card_shape();
    g_signal_connect_object(gtk_widget_get_screen(win), "composited-changed", G_CALLBACK(on_composited_changed), win,
                            GConnectFlags(0));
  }
}

void WebWindow::run_script(const std::string& script) {
  QV_ASSERT_MAIN_THREAD();
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void WebWindow::send_shell_event(const std::string& kind, const json& value) {
  run_script("window.__QUORVANE__&&window.__QUORVANE__.__window(" + safe_dump(json(kind)) + "," + safe_dump(value) +
             ");");
}

void WebWindow::reload_page() {
  QV_ASSERT_MAIN_THREAD();
  if (view_) webkit_web_view_load_uri(view_, page_url_.c_str());
}

void WebWindow::on_page_process_ended(WebKitWebProcessTerminationReason reason) {
  QV_ASSERT_MAIN_THREAD();
  if (!view_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool again = last_page_end_ && now - *last_page_end_ < std::chrono::minutes(1);
  last_page_end_ = now;
  // The native side (watchers, batches) runs on; only the page's own state is lost.
  log_line("The page of window " + config_.label + " " + termination_text(reason) +
           (again ? " again within a minute; asking whether to reload it" : "; loading it again"));
  if (!again) {
    reload_page();
    return;
  }
  shell_->ask_about_ended_page(shared_from_this());
}

void Shell::ask_about_ended_page(const std::shared_ptr<WebWindow>& window) {
  QV_ASSERT_MAIN_THREAD();
  // One question for every window whose page ended again; the answer is for all of them.
  awaiting_reload_.push_back(window);
  if (page_end_prompt_open_) return;
  page_end_prompt_open_ = true;
  GtkWindow* parent = nullptr;
  if (auto main = std::dynamic_pointer_cast<WebWindow>(this->window("main")))
    if (main->gtk_window() && gtk_widget_get_visible(GTK_WIDGET(main->gtk_window()))) parent = main->gtk_window();
  GtkWidget* dlg = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                          GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "The page stopped working again");
  gtk_window_set_title(GTK_WINDOW(dlg), "The page stopped working");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dlg), "%s",
      "The window's page stopped twice within a minute. Watchers and running batches go on.");
  gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Quit", kPageEndQuit, "_Reload", kPageEndReload, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), kPageEndReload);
  std::weak_ptr<Shell> weak = shared_from_this();
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto self = static_cast<std::weak_ptr<Shell>*>(data)->lock();
        gtk_widget_destroy(GTK_WIDGET(d));
        if (!self) return;
        self->page_end_prompt_open_ = false;
        auto windows = std::move(self->awaiting_reload_);
        self->awaiting_reload_.clear();
        if (response == kPageEndQuit) {
          self->quit(0);
          return;
        }
        // Closed without an answer counts as Reload: a dead page is no use to anyone.
        for (auto& weak_window : windows)
          if (auto w = weak_window.lock()) w->reload_page();
      }),
      new std::weak_ptr<Shell>(weak), [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Shell>*>(p); },
      GConnectFlags(0));
  gtk_widget_show_all(dlg);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), kPageEndReload));
}

void WebWindow::on_destroyed() {
  QV_ASSERT_MAIN_THREAD();
  try {
    (void)on_dropzone_window_event(shell_, config_.label, WindowEventType::Destroyed);  // never vetoes a destroy
  } catch (...) { log_line("Failed to handle the destruction of window " + config_.label); }
  window_ = nullptr;
  view_ = nullptr;
  shell_->forget_window(config_.label);
}

void WebWindow::update_card_shape() {
  if (window_) apply_card_shape(GTK_WIDGET(window_), config_);
}

void WebWindow::on_size_or_state_changed() {
  QV_ASSERT_MAIN_THREAD();
  if (!window_) return;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  bool max = gtk_window_is_maximized(window_);
  if (w == last_w_ && h == last_h_ && max == last_max_) return;
  if (w != last_w_ || h != last_h_) update_card_shape();
  last_w_ = w;
  last_h_ = h;
  last_max_ = max;
  send_shell_event("resized", {{"width", w}, {"height", h}, {"maximized", max}});
}

bool WebWindow::drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
  QV_ASSERT_MAIN_THREAD();
  // Drags inside the page stay the page's own.
  if (gtk_drag_get_source_widget(ctx)) return false;
  bool has_uris = false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == gdk_atom_intern_static_string("text/uri-list")) has_uris = true;
  if (!has_uris) return false;
  bool first = drag_ != ctx;
  drag_ = ctx;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  send_shell_event("drag-drop",
                   {{"type", first ? "enter" : "over"}, {"paths", json::array()}, {"position", {{"x", x}, {"y", y}}}});
  return true;
}

void WebWindow::drag_leave(GdkDragContext* ctx) {
  QV_ASSERT_MAIN_THREAD();
  if (drag_ != ctx) return;
  if (!drop_pending_) drag_ = nullptr;
  send_shell_event("drag-drop", {{"type", "leave"}, {"paths", json::array()}});
}

bool WebWindow::drag_drop(GdkDragContext* ctx, int, int, guint time) {
  QV_ASSERT_MAIN_THREAD();
  if (gtk_drag_get_source_widget(ctx)) return false;
  drag_ = ctx;
  drop_pending_ = true;
  gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return true;
}

bool WebWindow::drag_data(GdkDragContext* ctx, int x, int y, GtkSelectionData* sel, guint time) {
  QV_ASSERT_MAIN_THREAD();
  if (!drop_pending_ || drag_ != ctx) return false;
  drop_pending_ = false;
  drag_ = nullptr;
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(sanitize_utf8(p));
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  send_shell_event("drag-drop", {{"type", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
  return true;
}

// ---- Shell ------------------------------------------------------------------

Shell::Shell(AppContext context) : context_(std::move(context)) {
#ifdef QV_TEST_HOOKS
  const char* hooks = std::getenv("QUORVANE_TEST_HOOKS");
  test_hooks_ = hooks && std::string(hooks) == "1";
#endif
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
  register_schemes(web_context_, &served_assets(), [this](WebKitWebView* v) { return is_our_view(v); });
  video_server_ = MediaHttpServer::start();
  if (!video_server_) log_line("videos cannot be served: no loopback port");

  std::string base = std::string(kAppOrigin) + "/";
  if (context_.config.use_dev_server) base = context_.config.dev_page_url + "/";
#ifdef QV_TEST_HOOKS
  if (test_hooks_ && !real_page_under_test()) base = std::string(kAppOrigin) + "/__test__/";
#endif
  for (const auto& wc : context_.config.windows) {
    if (!wc.create) continue;
    auto w = std::make_shared<WebWindow>(this, wc);
    {
      std::lock_guard<std::mutex> l(mu_);
      windows_[wc.label] = w;
    }
    w->create(web_context_, base + wc.url);
  }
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

void Shell::emit(const std::string& event, const json& payload) {
  std::string script =
      "window.__QUORVANE__&&window.__QUORVANE__.__emit(" + safe_dump(json(event)) + "," + safe_dump(payload) + ");";
  auto self = shared_from_this();
  run_on_main([self, script] {
    std::vector<std::shared_ptr<WebWindow>> all;
    {
      std::lock_guard<std::mutex> l(self->mu_);
      for (const auto& [label, w] : self->windows_) all.push_back(w);
    }
    for (auto& w : all) w->run_script(script);
  });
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
#ifdef QV_TEST_HOOKS
        if (self->test_hooks() && pressed) log_line("test hook: global shortcut pressed");
#endif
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

void Shell::quit(int code) {
  auto self = shared_from_this();
  run_on_main([self, code] {
    self->exit_code_ = code;
    gtk_main_quit();
  });
}

void Shell::restart() {
  auto self = shared_from_this();
  run_on_main([self] {
    self->exit_code_ = 0;
    self->restart_ = true;
    gtk_main_quit();
  });
}

}  // namespace qv::gtk
