#include "commands/windows/main_window.h"

namespace qv {

void raise_main_window(AppHandle& app) {
  auto w = app.window(kMainWindowLabel);
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

namespace cmd {

CommandOutcome show_main_window(const CommandRequest& req) {
  if (req.app) raise_main_window(*req.app);
  return json(true);
}

}  // namespace cmd
}  // namespace qv
