/*
 * Checks what the program does as it starts and as it ends, by handing the startup functions a set
 * of replaceable steps. Recorder fills the steps with lambdas that note their names in one list,
 * and it runs spawned work at once, so background work shows up in the same fixed order. FakeApp
 * gathers the events and window operations that result. Some tests put default steps back and
 * point the home folder at a temp folder, because those steps read files there. The last test
 * forks, lets the child shut the runtime down and reads the history it left from the parent.
 */
#include "startup/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "commands/folder_watcher/watch_history.h"
#include "core/runtime.h"
#include "services/history_store.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

// Steps that record their calls; tasks run at once on the calling thread.
struct Recorder {
  std::vector<std::string> calls;
  // These settings are read when a step runs, not when steps() builds it, so a test may change
  // them between two calls.
  bool tray_fails = false;
  bool watchers_throw = false;
  bool store = false;
  std::optional<UpdateInfo> update;

  // The lambdas hold `this`, so the Recorder has to outlive the steps it gives out and must not be
  // moved meanwhile.
  StartupSteps steps() {
    StartupSteps s;
    s.build_tray = [this](AppHandle&) -> Status {
      calls.push_back("build_tray");
      // The call is noted before the failure, here and in the watcher step, so the list shows that
      // the step ran. The two steps fail in different ways, one by its return value and one by an
      // exception.
      if (tray_fails) return make_error("no tray");
      return {};
    };
    s.restore_watchers = [this](AppHandle&) {
      calls.push_back("restore_watchers");
      if (watchers_throw) throw std::runtime_error("boom");
    };
    s.apply_clipboard_shortcut = [this](AppHandle&) { calls.push_back("apply_clipboard_shortcut"); };
    s.setup_dropzone = [this](AppHandle&) { calls.push_back("setup_dropzone"); };
    s.sync_compression_analytics = [this](AppHandle&) { calls.push_back("sync_compression_analytics"); };
    s.sync_errors = [this](AppHandle&) { calls.push_back("sync_errors"); };
    s.detect_store_install = [this] {
      calls.push_back("detect_store_install");
      return store;
    };
    s.check_for_update = [this](AppHandle&) {
      calls.push_back("check_for_update");
      return update;
    };
    s.compress_clipboard_and_notify = [this](AppHandle&) { calls.push_back("compress_clipboard_and_notify"); };
    // Runs the task before returning, so its entries follow "spawn" directly. On a real thread
    // their place in the list would change from run to run.
    s.spawn = [this](std::function<void()> fn) {
      calls.push_back("spawn");
      fn();
    };
    // Notes the delay instead of waiting for it: a pause of three seconds becomes "sleep 3000" and
    // costs no time.
    s.sleep = [this](std::chrono::milliseconds d) { calls.push_back("sleep " + std::to_string(d.count())); };
    return s;
  }
};

TEST(Startup, SetupRunsEveryStepInOrder) {
  struct Case {
    bool tray_fails, watchers_throw;
  };
  // The second case makes both steps fail and expects the very same list: neither a missing tray
  // nor a throwing watcher step may keep the later steps from running.
  for (Case c : {Case{false, false}, Case{true, true}}) {
    auto app = std::make_shared<testing::FakeApp>();
    Recorder r;
    r.tray_fails = c.tray_fails;
    r.watchers_throw = c.watchers_throw;
    setup_app(app, r.steps());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"build_tray", "restore_watchers", "apply_clipboard_shortcut",
                                                 "setup_dropzone", "spawn", "sleep 3000", "sync_compression_analytics",
                                                 "sync_errors", "detect_store_install", "check_for_update"}));
    // No update is set in the Recorder, so the check at the end of the list has nothing to
    // announce.
    EXPECT_TRUE(app->events().empty());
  }
}

// An early restore counts as done even when it threw: in both cases the later set-up leaves it
// out.
TEST(Startup, WatchersRestoredEarlyAreNotStartedAgainByTheSetUp) {
  for (bool throws : {false, true}) {
    auto app = std::make_shared<testing::FakeApp>();
    Recorder r;
    r.watchers_throw = throws;
    StartupSteps steps = r.steps();
    restore_watchers_early(app, steps);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"spawn", "restore_watchers"}));
    // Emptied so that the next list holds the calls of setup_app alone.
    r.calls.clear();
    setup_app(app, steps);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"build_tray", "apply_clipboard_shortcut", "setup_dropzone", "spawn",
                                                 "sleep 3000", "sync_compression_analytics", "sync_errors",
                                                 "detect_store_install", "check_for_update"}));
  }
}

TEST(Startup, DefaultDropzoneStepRestoresPinnedAndHides) {
  testing::TempDir home;
  testing::ScopedHome scoped(home.path());
  for (bool pinned : {false, true}) {
    // The "[]" is valid JSON but not an object, so it stands for a state file without usable
    // settings and has to count as not pinned.
    std::ofstream(home / ".quorvane-floating-dropzone.json") << (pinned ? R"({"visible":true,"pinned":true})" : "[]");
    auto app = std::make_shared<testing::FakeApp>();
    Recorder r;
    StartupSteps s = r.steps();
    // Only this step is the real one; the others stay recorded and touch nothing.
    s.setup_dropzone = default_startup_steps().setup_dropzone;
    setup_app(app, s);
    std::string top = std::string("floating-dropzone.set_always_on_top:") + (pinned ? "true" : "false");
    // The window is hidden in both cases, although the first file that pins it also says it was
    // visible.
    EXPECT_EQ(app->window_ops(), (std::vector<std::string>{top, "floating-dropzone.hide"}));
  }
  // Without the window, no window operation.
  auto app = std::make_shared<testing::FakeApp>();
  app->remove_window("floating-dropzone");
  Recorder r;
  StartupSteps s = r.steps();
  s.setup_dropzone = default_startup_steps().setup_dropzone;
  setup_app(app, s);
  EXPECT_TRUE(app->window_ops().empty());
}

TEST(Startup, StoreInstallSkipsTheUpdateCheckButUploads) {
  auto app = std::make_shared<testing::FakeApp>();
  Recorder r;
  r.store = true;
  // An update is on offer, so the missing "check_for_update" entry and the absence of events come
  // from the store flag. startup_task is called directly here, which is why the list has no
  // "spawn".
  r.update = UpdateInfo{"4.0.0", "", ""};
  startup_task(app, r.steps());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"sleep 3000", "sync_compression_analytics", "sync_errors",
                                               "detect_store_install"}));
  EXPECT_TRUE(app->events().empty());
}

TEST(Startup, AvailableUpdateIsAnnounced) {
  auto app = std::make_shared<testing::FakeApp>();
  Recorder r;
  startup_task(app, r.steps());
  EXPECT_TRUE(app->events().empty());  // no update: silent

  // The same app is used again, so the single event counted below must come from this second run.
  r.update = UpdateInfo{"4.0.0", "", ""};
  startup_task(app, r.steps());
  auto ev = app->events_named("updater-status");
  ASSERT_EQ(ev.size(), 1u);
  // The whole text is compared, which works because the keys come out in alphabetical order.
  EXPECT_EQ(ev[0].second.dump(),
            R"({"info":{"releaseDate":"","releaseNotes":"","version":"4.0.0"},"status":"update-available"})");
}

TEST(Startup, ShortcutActsOnPressOnly) {
  auto app = std::make_shared<testing::FakeApp>();
  Recorder r;
  auto steps = r.steps();
  on_global_shortcut(app, "Ctrl+Alt+C", ShortcutState::Released, steps);
  EXPECT_TRUE(r.calls.empty());
  // Two presses give two spawned tasks: a second press is neither dropped nor joined with the
  // first.
  on_global_shortcut(app, "Ctrl+Alt+C", ShortcutState::Pressed, steps);
  on_global_shortcut(app, "Ctrl+Alt+C", ShortcutState::Pressed, steps);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"spawn", "compress_clipboard_and_notify", "spawn",
                                               "compress_clipboard_and_notify"}));
}

TEST(Startup, SeamsDoNothingByDefault) {
  testing::TempDir home;  // no stored watchers to restore
  testing::ScopedHome scoped(home.path());
  auto app = std::make_shared<testing::FakeApp>();
  StartupSteps s = default_startup_steps();
  std::vector<std::function<void()>> spawned;
  // Keeps the task instead of running it, so the test can count what setup_app spawns and then run
  // it by hand.
  s.spawn = [&](std::function<void()> fn) { spawned.push_back(std::move(fn)); };
  s.sleep = [](std::chrono::milliseconds) {};
  // Says this is not a store install, so the task goes on to the default update check, which must
  // stay silent too.
  s.detect_store_install = [] { return false; };
  // The default step hides the window, which would show up in window_ops and spoil the last check.
  s.setup_dropzone = [](AppHandle&) {};
  setup_app(app, s);
  ASSERT_EQ(spawned.size(), 1u);
  spawned[0]();
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->window_ops().empty());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A stop signal ends the program through bounded_shutdown: every watched file's
// history record is written by then, those queued before it and those of files
// that finish while the running tasks end. In a child, since it ends the runtime.
TEST(Startup, ShutdownWritesEveryFinishedFilesRecord) {
  testing::TempDir home;
  testing::ScopedHome scoped(home.path());
  constexpr int kQueued = 300;
  // Text still in the stdio buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no test assertions, since a failure recorded in its memory would not reach the
  // parent. It reports through its exit code.
  if (child == 0) {
    std::vector<json> old;
    // The new records join a long stored list, so the test also shows that these old ones survive
    // the writes.
    for (int i = 0; i < 5000; ++i) old.push_back({{"batchId", "old-" + std::to_string(i)}, {"n", i}});
    if (!modify_history([&](std::vector<json>& list) {
          list = old;
          return true;
        }))
      ::_exit(2);
    for (int i = 0; i < kQueued; ++i) queue_watch_history({{"batchId", "queued-" + std::to_string(i)}});
    // A file whose compression ends during the shutdown.
    (void)Runtime::global().spawn_blocking([] {
      // The task is still asleep when the shutdown begins and wakes well inside the limit of 2000
      // ms, so its record is queued while the shutdown is waiting for running tasks.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      queue_watch_history({{"batchId", "finishing"}});
    });
    // The child leaves by _exit right after this, without exit handlers, so whatever has not been
    // written when this call returns is lost.
    bounded_shutdown(std::chrono::milliseconds(2000));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Both halves are needed: a child ended by a signal has no exit code to go by.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto list = load_history();
  // 5000 old records, 300 queued and 1 finishing make 5301. The old ones fill indexes 0 to 4999,
  // so the first queued record sits at 5000 and the one from the shutdown comes last.
  ASSERT_EQ(list.size(), 5000u + kQueued + 1);
  EXPECT_EQ(list[5000]["batchId"], "queued-0");
  EXPECT_EQ(list.back()["batchId"], "finishing");
}

}  // namespace
}  // namespace qv
