// The program's windows: a GtkWindow holding a WebKit view of the page, its card shape
// without a compositor, its close and destroy, and a page whose web process ended.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "commands/windows/dropzone.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/shell.h"
#include "platform/linux/shell_parts.h"
#include "platform/linux/test_hooks.h"
#include "startup/web_compositing.h"

namespace qv::gtk {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Returning FALSE leaves response decisions to WebKit's default handling. The two kinds that
  // remain, navigation and new window, both carry a WebKitNavigationPolicyDecision, so the cast
  // below holds for them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<WebWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  // The decision type is part of the test: a request for a new window is refused below even when
  // its address is our own origin, and only navigation in place gets through.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (own_origin(*w->shell(), uri) || u == "about:blank" || u == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Away from our origin: refused; links to outside addresses open in the system's handler.
  webkit_policy_decision_ignore(decision);
  // A click or another user gesture is required before the system handler is started, so a
  // redirect made by script alone is refused without opening anything.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 webkit_navigation_action_is_user_gesture(action);
  if (clicked && openable_url(u)) {
    // The launch runs off the main thread so that a slow handler does not hold up the interface.
    // The lambda copies `u`, because `uri` belongs to WebKit's request and may be gone by then.
    Runtime::global().spawn_blocking([u] {
      auto st = launch_uri(u);
      if (!st) log_line("Failed to open " + u + ": " + st.error());
    });
  }
  return TRUE;
}

// A null answer means no view is made for the page's request, so a window.open gets no window.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The window-event hook: the drop zone's close request becomes a hide.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  QV_ASSERT_MAIN_THREAD();
  auto* w = static_cast<WebWindow*>(data);
  try {
    // TRUE stops GTK from destroying the window. The drop zone's hook is asked first, and the
    // shell decides only when the hook has not claimed the request.
    if (on_dropzone_window_event(w->shell(), w->config().label, WindowEventType::CloseRequested)) return TRUE;
    return w->shell()->close_requested(w->config().label, w->gtk_window()) ? TRUE : FALSE;
  } catch (...) {
    // The exception must not unwind through GTK's C frames, so it ends here. FALSE then lets GTK
    // destroy the window, which leads on to on_destroy.
    log_line("Failed to handle the close request of window " + w->config().label + "; it closes");
    return FALSE;
  }
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<WebWindow*>(data)->on_destroyed(); }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<WebWindow*>(data)->on_page_process_ended(reason);
}

// The texts complete the log sentence in on_page_process_ended, as in "The page of window main
// crashed; loading it again".
const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    default: return "was ended";
  }
}

// The answers of the prompt after a second end of the page within a minute.
enum PageEndResponse { kPageEndReload = 1, kPageEndQuit = 2 };

// The page's own background colour on Linux.
constexpr double kBackdropRgb[3] = {0xf8 / 255.0, 0xf9 / 255.0, 0xfa / 255.0};

// Runs before the window's children draw. A view whose web process ended draws nothing, and a
// transparent window showed black (or whatever lay below) behind the question: the backdrop
// fills the card the page would have drawn until the page is loaded again.
gboolean on_window_draw(GtkWidget* win, cairo_t* cr, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!w->page_ended()) return FALSE;
  const WindowConfig& c = w->config();
  const int width = gtk_widget_get_allocated_width(win), height = gtk_widget_get_allocated_height(win);
  cairo_save(cr);
  cairo_set_source_rgb(cr, kBackdropRgb[0], kBackdropRgb[1], kBackdropRgb[2]);
  if (c.card_radius > 0) {
    // The rows do not overlap and gather in one path, which the single cairo_fill below paints in
    // one go.
    for (const auto& r : rounded_card_rows(width, height, c.card_inset, c.card_radius))
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  } else {
    cairo_rectangle(cr, 0, 0, width, height);
  }
  cairo_fill(cr);
  cairo_restore(cr);
  // FALSE lets the drawing go on to the children, so a working view would still be painted over
  // the backdrop.
  return FALSE;
}

// Serves both "configure-event" and "window-state-event". FALSE passes the event on to GTK, and
// on_size_or_state_changed sorts out the events that changed nothing of interest.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->on_size_or_state_changed();
  return FALSE;
}

GdkPixbuf* pixbuf_from_rgba(const RgbaImage8& img) {
  // An empty image, or one whose buffer is not exactly width * height * 4 bytes, gives null. The
  // size_t cast comes first so that the product is not computed in a narrower type.
  if (img.width == 0 || img.height == 0 || img.pixels.size() != std::size_t(img.width) * img.height * 4) return nullptr;
  // gdk_pixbuf_new_from_data does not copy the pixels, so they need a buffer of their own. The
  // callback deletes it when the last reference to the pixbuf goes.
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
    // A null region removes an earlier cut, for both the drawn shape and the input shape.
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
  // Both shapes get the same region: the first cuts the corners from view, the second lets clicks
  // in them reach whatever lies below.
  gtk_widget_shape_combine_region(win, region);
  gtk_widget_input_shape_combine_region(win, region);
  cairo_region_destroy(region);
}

// Connected with the GtkWindow as its object, so the connection ends with the window.
void on_composited_changed(GdkScreen*, gpointer window) {
  if (auto* w = static_cast<WebWindow*>(g_object_get_data(G_OBJECT(window), "qv-web-window"))) w->update_card_shape();
}

// The work area of the monitor a new window opens on (the primary one, else the first), in the
// window's own units; the whole screen when the window manager names none.
GdkRectangle work_area_of(GtkWidget* win) {
  // G_MAXINT means "no limit": create() takes the smaller of this and the configured size, so an
  // unknown area leaves the configuration as it is. An area without width or height is reset to
  // the same value below.
  GdkRectangle area{0, 0, G_MAXINT, G_MAXINT};
  GdkDisplay* d = gtk_widget_get_display(win);
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (m) gdk_monitor_get_workarea(m, &area);
  if (area.width <= 0 || area.height <= 0) area.width = area.height = G_MAXINT;
  return area;
}

}  // namespace

// Splits the card into rectangles from top to bottom: one-pixel rows for the upper corners, one
// block for the straight middle, then the mirrored lower rows. With 100 x 50, inset 0 and radius
// 4, the top rows are indented by 2, 1, 0 and 0 pixels, the middle is 42 high from y = 4, and the
// last row is {2, 49, 96, 1}.
std::vector<ShapeRect> rounded_card_rows(int width, int height, int inset, int radius) {
  std::vector<ShapeRect> out;
  const int w = width - 2 * inset, h = height - 2 * inset;
  // An inset that uses up the whole width or height leaves no card, and the result is empty.
  if (w <= 0 || h <= 0) return out;
  // The radius is held to half the shorter side so that opposite corners cannot overlap: a 20 x 10
  // card with radius 8 gets 5.
  const int r = std::min({radius, w / 2, h / 2});
  for (int y = 0; y < r; ++y) {
    // The corner circle's edge at the middle of this pixel row.
    const double dy = r - y - 0.5;
    const int dx = int(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    out.push_back({inset + dx, inset + y, w - 2 * dx, 1});
  }
  // With an even height and r at half of it nothing is left for the middle, while an odd height
  // still leaves one row.
  if (h - 2 * r > 0) out.push_back({inset, inset + r, w, h - 2 * r});
  // Here y counts up from the card's bottom edge, so running it down to 0 keeps the output in
  // top-to-bottom order.
  for (int y = r - 1; y >= 0; --y) {
    const double dy = r - y - 0.5;
    const int dx = int(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    out.push_back({inset + dx, inset + h - 1 - y, w - 2 * dx, 1});
  }
  return out;
}

WebWindow::WebWindow(Shell* shell, const WindowConfig& config) : shell_(shell), config_(config) {}

WebWindow::~WebWindow() = default;

// Carries a window operation to the main thread and returns its result. `self` keeps the object
// alive meanwhile, so the WebWindow must be owned by a shared_ptr. window_ is tested inside the
// lambda because on_destroyed clears it on that same thread; before create() or after the destroy
// the caller gets "window not found".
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
  // gtk_window_present also shows a hidden window and restores a minimized one, so this does more
  // than move the focus.
  return on_window([](GtkWindow* w) { gtk_window_present(w); });
}
Status WebWindow::set_always_on_top(bool on) {
  return on_window([on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
}
Status WebWindow::set_position(int x, int y) {
  return on_window([x, y](GtkWindow* w) {
    // The position comes in device pixels while gtk_window_move takes scaled units: at a scale of
    // 2, (300, 151) becomes (150, 75), the division dropping the half.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (scale < 1) scale = 1;
    gtk_window_move(w, x / scale, y / scale);
  });
}
bool WebWindow::is_visible() const {
  auto self = std::const_pointer_cast<WebWindow>(shared_from_this());
  // Reads GTK's visible flag, which stays set for a minimized window. A window that is destroyed
  // or not yet created counts as not visible.
  return run_on_main_sync<bool>([self] { return self->window_ && gtk_widget_get_visible(GTK_WIDGET(self->window_)); });
}

// Builds the window, then the view, and connects the signals before the first load. The handlers
// carry a bare `this`, so the WebWindow must live until its GTK window is destroyed.
void WebWindow::create(WebKitWebContext* context, const std::string& page_url) {
  QV_ASSERT_MAIN_THREAD();
  const WindowConfig& c = config_;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(win);
  gtk_window_set_title(window_, c.title.c_str());
  // Neither the first size nor the minimum exceeds the work area: at a scale of 2 a small screen
  // is smaller than the minimum, and the window's far side would be off-screen for good.
  const GdkRectangle area = work_area_of(win);
  // On a work area 960 wide, a configured width of 1200 opens at 960. The minimum size below is
  // limited the same way; otherwise it would force the window past the area again.
  const int width = std::min(c.width, area.width), height = std::min(c.height, area.height);
  gtk_window_set_default_size(window_, width, height);
  GdkGeometry geo{};
  int hints = GDK_HINT_MIN_SIZE;
  geo.min_width = std::min(c.min_width, area.width);
  geo.min_height = std::min(c.min_height, area.height);
  // A maximum takes effect only when both sides are configured.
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
    // The window holds its own reference to the icon, so the one from pixbuf_from_rgba is
    // released.
    g_object_unref(icon);
  }
  if (c.transparent) {
    // The visual has to be chosen before the window is realized. A screen may have no visual with
    // alpha, and the default one then stays. App-paintable keeps GTK from drawing the theme's
    // background.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The transport goes into the content manager before the view exists, so it is in place when the
  // first page loads.
  install_page_transport(*this, ucm);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!web_compositing_wanted())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  test_hooks::configure_view(*shell_, settings);
  // A WebKit view paints an opaque background by default, which would hide the window's
  // transparency.
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // Connected before the load below, so page_url itself goes through on_decide_policy and has to
  // count as our own origin there.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create_view), this);
  if (c.drag_drop_enabled) connect_drag_drop(*this);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(win, "draw", G_CALLBACK(on_window_draw), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_configure), this);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
  page_url_ = page_url;
  webkit_web_view_load_uri(view_, page_url.c_str());
  if (c.visible) {
    gtk_widget_show_all(win);
  } else {
    // Created but unmapped: it exists on the display until it is shown.
    gtk_widget_show(GTK_WIDGET(view_));
    // Realizing creates the underlying window without mapping it. apply_card_shape does nothing on
    // an unrealized widget, so this must come before the shaping below.
    gtk_widget_realize(win);
  }
  if (c.card_radius > 0 && c.transparent) {
    g_object_set_data(G_OBJECT(win), "qv-web-window", this);
    update_card_shape();
    g_signal_connect_object(gtk_widget_get_screen(win), "composited-changed", G_CALLBACK(on_composited_changed), win,
                            GConnectFlags(0));
  }
}

// Loads the address given to create(), not the one the page had last reached. The flag is cleared
// before the redraw, so that on_window_draw stops painting the backdrop.
void WebWindow::reload_page() {
  QV_ASSERT_MAIN_THREAD();
  if (!view_) return;
  if (page_ended_) {
    page_ended_ = false;
    if (window_) gtk_widget_queue_draw(GTK_WIDGET(window_));
  }
  webkit_web_view_load_uri(view_, page_url_.c_str());
}

void WebWindow::on_page_process_ended(WebKitWebProcessTerminationReason reason) {
  QV_ASSERT_MAIN_THREAD();
  if (!view_) return;
  const auto now = std::chrono::steady_clock::now();
  // The gap is measured from the previous end, whatever was done about it: ends at 0 s, 50 s and
  // 150 s give a reload, a question and a reload. The steady clock keeps changes of the system
  // time out of this.
  const bool again = last_page_end_ && now - *last_page_end_ < std::chrono::minutes(1);
  last_page_end_ = now;
  // The native side (watchers, batches) runs on; only the page's own state is lost.
  log_line("The page of window " + config_.label + " " + termination_text(reason) +
           (again ? " again within a minute; asking whether to reload it" : "; loading it again"));
  if (!again) {
    reload_page();
    return;
  }
  // No reload happens here. The flag makes on_window_draw fill the card until the question is
  // answered and reload_page clears it.
  page_ended_ = true;
  if (window_) gtk_widget_queue_draw(GTK_WIDGET(window_));
  shell_->ask_about_ended_page(shared_from_this());
}

void Shell::ask_about_ended_page(const std::shared_ptr<WebWindow>& window) {
  QV_ASSERT_MAIN_THREAD();
  // One question for every window whose page ended again; the answer is for all of them.
  awaiting_reload_.push_back(window);
  // The window is already in the list, so the open question's answer will cover it too.
  if (page_end_prompt_open_) return;
  page_end_prompt_open_ = true;
  // The main window becomes the parent only while it is visible. A question tied to a hidden
  // window could stay unseen, so otherwise the dialog stands alone and is not modal.
  GtkWindow* parent = nullptr;
  if (auto main = std::dynamic_pointer_cast<WebWindow>(this->window("main")))
    if (main->gtk_window() && gtk_widget_get_visible(GTK_WIDGET(main->gtk_window()))) parent = main->gtk_window();
  GtkWidget* dlg = gtk_message_dialog_new(
      parent, parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "The page stopped working again");
  gtk_window_set_title(GTK_WINDOW(dlg), "The page stopped working");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dlg), "%s",
      "The window's page stopped twice within a minute. Watchers and running batches go on.");
  gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Quit", kPageEndQuit, "_Reload", kPageEndReload, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), kPageEndReload);
  // The dialog holds the shell weakly, so an open question does not keep it alive. The handler's
  // heap copy is deleted with the signal connection.
  std::weak_ptr<Shell> weak = shared_from_this();
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto self = static_cast<std::weak_ptr<Shell>*>(data)->lock();
        gtk_widget_destroy(GTK_WIDGET(d));
        if (!self) return;
        // The flag is reset and the list taken out before the reloads, so a page that ends again
        // later starts a new list and a new question. The clear() is there because a moved-from
        // vector's content is unspecified.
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
  // The drop zone hears of the destruction while window_ is still set. An exception is logged
  // here, since it must not reach GTK, and the cleanup below still runs.
  try {
    (void)on_dropzone_window_event(shell_, config_.label, WindowEventType::Destroyed);  // never vetoes a destroy
  } catch (...) { log_line("Failed to handle the destruction of window " + config_.label); }
  // GTK owns the widgets, so the pointers are just dropped. From here on_window reports an error
  // and reload_page returns early. forget_window comes last, and no member is used after it.
  window_ = nullptr;
  view_ = nullptr;
  shell_->forget_window(config_.label);
}

// Called at creation, on a change of size and when compositing starts or stops; after the destroy
// it does nothing.
void WebWindow::update_card_shape() {
  if (window_) apply_card_shape(GTK_WIDGET(window_), config_);
}

void WebWindow::on_size_or_state_changed() {
  QV_ASSERT_MAIN_THREAD();
  if (!window_) return;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  bool max = gtk_window_is_maximized(window_);
  // Configure events also come for plain moves, and these would otherwise send the page a
  // "resized" event with nothing new in it.
  if (w == last_w_ && h == last_h_ && max == last_max_) return;
  // The cut depends on the size alone, so a change of just the maximized state does not redo it.
  if (w != last_w_ || h != last_h_) update_card_shape();
  last_w_ = w;
  last_h_ = h;
  last_max_ = max;
  // Width and height are in GTK's scaled units, unlike the device pixels that set_position takes.
  send_shell_event("resized", {{"width", w}, {"height", h}, {"maximized", max}});
}

}  // namespace qv::gtk
