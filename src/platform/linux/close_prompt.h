#pragma once
// The main window's close request where no tray host leads back to a closed window.
#include <gtk/gtk.h>

#include "core/app_handle.h"

namespace qv::gtk {

// Main thread. Answers true when the window is to stay (kept in the background,
// or a question to the user is open), false when it closes as usual.
bool handle_main_window_close_request(AppHandle& app, GtkWindow* main_window, bool tray_host_shows_icon);

}  // namespace qv::gtk
