#include "commands/windows/main_window.h"

#include "core/log.h"

namespace qv {

void raise_main_window(AppHandle& app) {
  // A closed main window is made again: a tray item that did nothing left only Quit.
  auto w = app.open_window(kMainWindowLabel);
  if (!w) return;
  // Each step is tried even when one before it failed.
  log_failure(w->unminimize(), "Failed to unminimize the main window");
  log_failure(w->show(), "Failed to show the main window");
  log_failure(w->set_focus(), "Failed to focus the main window");
}

namespace cmd {

CommandOutcome show_main_window(const CommandRequest& req) {
  if (req.app) raise_main_window(*req.app);
  return json(true);
}

}  // namespace cmd
}  // namespace qv
