#pragma once
// The clipboard preferences (one JSON file in the home folder, stored as the
// page sent it), the global shortcut that follows their switch, and the page's
// settings and clipboard-check commands.
#include <filesystem>

#include "commands/command.h"
#include "core/app_handle.h"
#include "core/json.h"

namespace qv {

// The one global shortcut the program registers; the stored globalShortcutKey does not change it.
inline constexpr const char* CLIPBOARD_SHORTCUT = "Control+Alt+C";

// <home>/.quorvane-clipboard.json
std::filesystem::path clipboard_settings_path();

// The six defaults, built anew on each call and never written.
json default_clipboard_settings();

// The stored value as it is (any JSON value); the defaults when the file is
// missing, unreadable, not UTF-8 or not exactly one JSON value.
json load_clipboard_settings();

// The stored switch: globalShortcutEnabled, or globalShortcut only when that key
// is absent; on only for the JSON boolean true.
bool clipboard_shortcut_wanted(const json& settings);

// Unregisters the shortcut and registers it again when the stored switch is on;
// failures are ignored. Runs one apply at a time, each reading the file anew, so
// the registered state follows the last written file. Blocks while another apply
// runs: never call it on the main thread (the shell's registration waits for it).
void apply_clipboard_shortcut(AppHandle& app);

// The same for the main thread: applies at once when no other apply runs, else
// leaves the apply to a task of the runtime. Never waits.
void apply_clipboard_shortcut_without_waiting(AppHandle& app);

namespace cmd {
CommandOutcome get_clipboard_settings(const CommandRequest&);
CommandOutcome update_clipboard_settings(const CommandRequest&);
CommandOutcome check_clipboard_contents(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
