#include "startup/startup.h"

#include <algorithm>
#include <thread>

#include "commands/clipboard/clipboard_compress.h"
#include "commands/clipboard/clipboard_flow.h"
#include "commands/clipboard/clipboard_settings.h"
#include "commands/compression/compress_images.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "commands/folder_watcher/watch_history.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "commands/system/error_log.h"
#include "commands/updates/updates.h"
#include "commands/windows/dropzone.h"
#include "core/log.h"
#include "core/process_slot.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#include "core/work_files.h"
#include "engine/output/delivery.h"
#include "event_names.h"
#include "services/store_install.h"
#include "services/summary_upload.h"

namespace qv {

StartupSteps default_startup_steps() {
  StartupSteps s;
  s.build_tray = [](AppHandle&) -> Status { return {}; };
  s.restore_watchers = [](AppHandle& app) { restore_watchers(&app); };
  // Runs on the main thread: the apply must never wait there for another apply.
  s.apply_clipboard_shortcut = [](AppHandle& app) { apply_clipboard_shortcut_without_waiting(app); };
  s.setup_dropzone = [](AppHandle& app) { setup_dropzone(app); };
  s.sync_compression_analytics = [](AppHandle&) { (void)sync_compression_analytics(); };
  s.sync_errors = [](AppHandle&) { (void)sync_errors(configured_account_service()); };
  s.detect_store_install = [] { return detect_store_install(); };
  s.check_for_update = [](AppHandle&) { return startup_update_check(); };
  s.compress_clipboard_and_notify = [](AppHandle& app) { compress_clipboard_and_notify(app); };
  s.spawn = [](std::function<void()> fn) { Runtime::global().spawn_blocking(std::move(fn)); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

StartupSteps& startup_steps() {
  static StartupSteps steps = default_startup_steps();
  return steps;
}

namespace {
// Runs one step; whatever it throws is logged and the next step still runs.
template <class F>
void ignore_failure(const char* step, F&& f) {
  try {
    f();
  } catch (...) {
    // Only the step's name: the exception's text may carry a URL or proxy setting.
    log_line(std::string("Failed to ") + step + " (an exception was thrown)");
  }
}
}  // namespace

void setup_app(const std::shared_ptr<AppHandle>& app, const StartupSteps& steps) {
  ignore_failure("build the tray", [&] {
    if (steps.build_tray) log_failure(steps.build_tray(*app), "Failed to build the tray");
  });
  ignore_failure("restore the watchers", [&] {
    if (steps.restore_watchers) steps.restore_watchers(*app);
  });
  ignore_failure("apply the clipboard shortcut", [&] {
    if (steps.apply_clipboard_shortcut) steps.apply_clipboard_shortcut(*app);
  });
  ignore_failure("set up the drop zone", [&] {
    if (steps.setup_dropzone) steps.setup_dropzone(*app);
  });
  ignore_failure("start the start-up task", [&] {
    StartupSteps copy = steps;
    steps.spawn([app, copy] { startup_task(app, copy); });
  });
}

void restore_watchers_early(const std::shared_ptr<AppHandle>& app, StartupSteps& steps) {
  auto restore = std::move(steps.restore_watchers);
  steps.restore_watchers = nullptr;
  if (!restore) return;
  ignore_failure("restore the watchers", [&] {
    steps.spawn([app, restore] { ignore_failure("restore the watchers", [&] { restore(*app); }); });
  });
}

void startup_task(const std::shared_ptr<AppHandle>& app, const StartupSteps& steps) {
  ignore_failure("wait before the start-up task", [&] {
    if (steps.sleep) steps.sleep(STARTUP_DELAY);
  });
  ignore_failure("sync the compression analytics", [&] {
    if (steps.sync_compression_analytics) steps.sync_compression_analytics(*app);
  });
  ignore_failure("sync the error reports", [&] {
    if (steps.sync_errors) steps.sync_errors(*app);
  });
  ignore_failure("check for an update", [&] {
    if (steps.detect_store_install && steps.detect_store_install()) return;
    if (!steps.check_for_update) return;
    auto update = steps.check_for_update(*app);
    if (update) app->emit(event::updater_status, updater_status_payload(*update));
  });
}

void on_global_shortcut(const std::shared_ptr<AppHandle>& app, const std::string&, ShortcutState state,
                        const StartupSteps& steps) {
  if (state != ShortcutState::Pressed) return;
  ignore_failure("start the clipboard compression", [&] {
    auto task = steps.compress_clipboard_and_notify;
    steps.spawn([app, task] {
      ignore_failure("compress the clipboard", [&] {
        if (task) task(*app);
      });
    });
  });
}

void bounded_shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds(0);
  };
  // From here no output takes its name: each one already in place is recorded below, and
  // work that is not finished leaves nothing.
  stop_deliveries();
  // A clipboard run may wait on the main loop, which is ending: its record is written here.
  flush_clipboard_records();
  cancel_compression(nullptr);
  ffmpeg_process_slot().kill();
  kill_all_process_groups();
  // The watchers' engine threads record what they delivered; the records are written first,
  // and those of tasks that end while the runtime stops after them, in the time kept back.
  const auto kept_back = std::min(limit / 4, std::chrono::milliseconds(500));
  if (!wait_for_watch_engines(left() / 2)) log_line("Some watched files were still being compressed at exit");
  (void)flush_watch_history(left() > kept_back ? left() - kept_back : std::chrono::milliseconds(0));
  Runtime::global().shutdown(left() > kept_back ? left() - kept_back : std::chrono::milliseconds(0));
  // A task that was ending may have started one more child.
  kill_all_process_groups();
  if (!flush_watch_history(left())) log_line("Some history records of watched files were not written");
  flush_clipboard_records();
  // Nothing of ours stays in the user's folders.
  remove_own_work_files();
}

}  // namespace qv
