#pragma once
// The main window's command: bring it forward.
#include "commands/command.h"
#include "core/app_handle.h"

namespace qv {

inline constexpr const char* kMainWindowLabel = "main";

// Unminimise, show, focus "main", each error ignored; nothing when it does not exist.
void raise_main_window(AppHandle& app);

namespace cmd {
CommandOutcome show_main_window(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
