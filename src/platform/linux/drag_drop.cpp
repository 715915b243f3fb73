// Files dragged from the desktop onto a window: the page hears "enter", "over", "leave"
// and "drop" (with the files' paths); drags that start inside the page stay the page's own.
#include <gtk/gtk.h>

#include "core/fs.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/shell.h"
#include "platform/linux/shell_parts.h"

namespace qv::gtk {

namespace {

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  return static_cast<WebWindow*>(data)->drag_motion(ctx, x, y, time);
}
// This signal has no return value to say it was handled, so the emission is stopped by name to
// keep the web view's own handler from acting on a drag that came from outside.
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

}  // namespace

// The handlers receive the window as a plain pointer, so it must stay alive for as long as the
// view can emit these signals.
void connect_drag_drop(WebWindow& window) {
  WebKitWebView* view = window.view();
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &window);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), &window);
}

bool WebWindow::drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
  QV_ASSERT_MAIN_THREAD();
  // Drags inside the page stay the page's own.
  if (gtk_drag_get_source_widget(ctx)) return false;
  bool has_uris = false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == gdk_atom_intern_static_string("text/uri-list")) has_uris = true;
  if (!has_uris) return false;
  // A context not yet remembered gives "enter" and the same one again gives "over"; after a leave
  // has cleared `drag_`, coming back gives "enter" once more.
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
  // While a drop waits for its data the context is kept, because `drag_data` accepts only a
  // matching one.
  if (!drop_pending_) drag_ = nullptr;
  send_shell_event("drag-drop", {{"type", "leave"}, {"paths", json::array()}});
}

bool WebWindow::drag_drop(GdkDragContext* ctx, int, int, guint time) {
  QV_ASSERT_MAIN_THREAD();
  if (gtk_drag_get_source_widget(ctx)) return false;
  // Set again here because GTK emits drag-leave before drag-drop, and that leave has already
  // cleared it.
  drag_ = ctx;
  drop_pending_ = true;
  // The answer comes later through "drag-data-received", so the paths reach the page from
  // `drag_data`, not from here.
  gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return true;
}

bool WebWindow::drag_data(GdkDragContext* ctx, int x, int y, GtkSelectionData* sel, guint time) {
  QV_ASSERT_MAIN_THREAD();
  // Data that no `drag_drop` asked for is left to the view's own handler.
  if (!drop_pending_ || drag_ != ctx) return false;
  drop_pending_ = false;
  drag_ = nullptr;
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      // A URI that names no local file gives null and is skipped; an entry ending in `a%20b.txt`
      // yields a path ending in `a b.txt`.
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(sanitize_utf8(p));
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  // The last flag is FALSE so the source doesn't delete the files: the drop is a copy.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  send_shell_event("drag-drop", {{"type", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
  return true;
}

}  // namespace qv::gtk
