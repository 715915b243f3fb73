#pragma once
// The desktop start-up logic that runs against the application handle: the
// set-up hook, the delayed start-up task, the global-shortcut handler and the
// bounded shutdown behind Quit. Each step it takes is a member of `StartupSteps`,
// so tests can replace any of them; an empty step is skipped.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/updates/updater.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

inline constexpr std::chrono::milliseconds STARTUP_DELAY{3000};
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8u * 1024u * 1024u;

enum class ShortcutState { Pressed, Released };

struct StartupSteps {
  std::function<Status(AppHandle&)> build_tray;
  std::function<void(AppHandle&)> restore_watchers;
  std::function<void(AppHandle&)> apply_clipboard_shortcut;
  // Restores the stored pinned flag, applies it to the drop zone and hides it.
  std::function<void(AppHandle&)> setup_dropzone;
  std::function<void(AppHandle&)> sync_compression_analytics;
  std::function<void(AppHandle&)> sync_errors;
  std::function<bool()> detect_store_install;
  // Asks the updater; none when no update exists or the check failed.
  std::function<std::optional<UpdateInfo>(AppHandle&)> check_for_update;
  std::function<void(AppHandle&)> compress_clipboard_and_notify;
  // How tasks are started and how the start-up task waits (the runtime, a real sleep).
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The program's wiring. The desktop shell sets `build_tray` (the tray needs GTK, which only the
// shell links); tests replace members.
StartupSteps& startup_steps();
// Every step the real one, except `build_tray`, which builds nothing until the shell sets it.
StartupSteps default_startup_steps();

// The set-up hook: runs once on the main thread when the windows exist; every
// step's failure is ignored; spawns `startup_task` and returns at once.
void setup_app(const std::shared_ptr<AppHandle>& app, const StartupSteps& steps = startup_steps());

// Starts the stored watchers now, on the runtime: they need neither the windows nor the page,
// so they are armed before those are built. The step is taken out of `steps`, so the set-up
// hook does not start them again.
void restore_watchers_early(const std::shared_ptr<AppHandle>& app, StartupSteps& steps = startup_steps());

// Waits STARTUP_DELAY, uploads summaries and the error log, then (outside store
// installations) checks for an update and emits "updater-status" when one exists.
void startup_task(const std::shared_ptr<AppHandle>& app, const StartupSteps& steps = startup_steps());

// Only a press acts: it spawns the clipboard task and returns at once.
void on_global_shortcut(const std::shared_ptr<AppHandle>& app, const std::string& shortcut, ShortcutState state,
                        const StartupSteps& steps = startup_steps());

// Stops every delivery and batch, ends every running child's process group (FFmpeg's among
// them), waits up to `limit` for the watchers' engine threads and the runtime's tasks, pending
// history records included, and removes this process's work files.
void bounded_shutdown(std::chrono::milliseconds limit);

}  // namespace qv
