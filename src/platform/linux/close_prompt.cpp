/*
 * Carries out a close request for the main window: let it close, quit, minimise it, or ask the
 * user. The handler collects the facts, has `main_close_action` choose and acts on the result.
 * Asking does not block: the dialog is shown, the handler returns true so the window stays, and
 * the answer reaches `on_response` later from the main loop, with a heap-allocated `Prompt`
 * carrying what it needs.
 */
#include "platform/linux/close_prompt.h"

#include "core/log.h"
#include "platform/linux/main_thread.h"
#include "tray/tray.h"

namespace qv::gtk {

namespace {

// GTK's predefined responses are negative, so a dismissed dialog matches neither value.
enum CloseResponse { kKeepRunning = 1, kQuit = 2 };

// Minimised rather than hidden: the window list and the launcher still reach it.
void keep_in_background(GtkWindow* w) {
  QV_ASSERT_MAIN_THREAD();
  gtk_window_iconify(w);
}

// Allocated by `ask` and deleted by `on_response`; `app` is a plain pointer and must outlive the
// question.
struct Prompt {
  AppHandle* app;
  GtkWindow* main_window;  // kept alive by a reference while the question is open
  GtkToggleButton* remember;
};

// Keeps repeated close requests from stacking dialogs. It needs no lock, being used on the main
// thread only.
bool g_prompt_open = false;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  QV_ASSERT_MAIN_THREAD();
  auto* p = static_cast<Prompt*>(data);
  // Read before the dialog is destroyed, since the check box goes with it.
  const bool remember = gtk_toggle_button_get_active(p->remember);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_prompt_open = false;
  if (response == kKeepRunning || response == kQuit) {
    // Only a real answer is remembered: ticking the box and pressing Escape stores nothing. A
    // failed save is logged and the chosen action still follows.
    if (remember)
      log_failure(save_close_choice(response == kKeepRunning ? RememberedCloseChoice::KeepInBackground
                                                             : RememberedCloseChoice::Quit),
                  "Failed to remember the choice on closing");
    if (response == kKeepRunning) keep_in_background(p->main_window);
    else p->app->quit(0);
  }
  // Dismissed (Escape, the window manager's close): the window stays as it was.
  g_object_unref(p->main_window);
  delete p;
}

void ask(AppHandle& app, GtkWindow* main_window) {
  if (g_prompt_open) return;
  g_prompt_open = true;
  GtkWidget* dlg =
      gtk_message_dialog_new(main_window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Keep Quorvane running in the background?");
  gtk_window_set_title(GTK_WINDOW(dlg), "Close Quorvane");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dlg), "%s",
      "A folder watcher or the drop zone is active. In the background they keep working, and the window "
      "stays in the window list.");
  GtkWidget* remember = gtk_check_button_new_with_mnemonic("_Remember my choice");
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg))), remember, FALSE, FALSE, 0);
  gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Quit", kQuit, "_Keep Running", kKeepRunning, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), kKeepRunning);
  // Balanced by the unref in `on_response`, which every response reaches, dismissal included.
  g_object_ref(main_window);
  auto* p = new Prompt{&app, main_window, GTK_TOGGLE_BUTTON(remember)};
  g_signal_connect(dlg, "response", G_CALLBACK(on_response), p);
  gtk_widget_show_all(dlg);
  // Else the check box, first in the focus chain, would take Return.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), kKeepRunning));
}

}  // namespace

bool handle_main_window_close_request(AppHandle& app, GtkWindow* main_window, bool tray_host_shows_icon) {
  QV_ASSERT_MAIN_THREAD();
  const bool background = background_work_running();
  // The stored choice is loaded only with background work running and no tray icon shown;
  // otherwise it counts as none.
  const RememberedCloseChoice remembered =
      tray_host_shows_icon || !background ? RememberedCloseChoice::None : load_close_choice();
  switch (main_close_action(tray_host_shows_icon, background, remembered)) {
    case MainCloseAction::Close: return false;
    case MainCloseAction::Quit: app.quit(0); return true;
    case MainCloseAction::KeepInBackground: keep_in_background(main_window); return true;
    case MainCloseAction::Ask: ask(app, main_window); return true;
  }
  // Every listed action has returned by now; a value outside them would let the window close as
  // usual.
  return false;
}

}  // namespace qv::gtk
