#pragma once
// A home folder of its own for a watcher test, and a clean end: every watcher the
// test started is stopped and every watched file's task has ended before the
// fake desktop and the folders go.
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "commands/folder_watcher/new_file_filter.h"
#include "commands/folder_watcher/process_watched_file.h"
#include "commands/folder_watcher/watch_history.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wait.h"

namespace qv::testing {

// Threads of this process whose name is `name` (as the system shows it).
inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

struct WatcherEnv {
  TempDir dir;
  ScopedHome home{dir.path()};
  std::unique_ptr<FakeApp> app = std::make_unique<FakeApp>();
  WatchWiring saved_wiring = watch_wiring();

  WatcherEnv() = default;
  WatcherEnv(const WatcherEnv&) = delete;
  WatcherEnv& operator=(const WatcherEnv&) = delete;
  ~WatcherEnv() { quiesce(); }

  // Stops every running watcher and waits for their threads and tasks to end.
  void quiesce() {
    for (const auto& id : running_watcher_ids()) stop_watcher(id);
    if (!wait_until([] { return threads_named("qv-watch-event") == 0 && in_flight_count() == 0; },
                    std::chrono::seconds(120)))
      ADD_FAILURE() << "a watcher's event thread or a watched file's task did not end";
    if (!flush_watch_history(std::chrono::seconds(120)))  // into this test's home folder
      ADD_FAILURE() << "the watched files' history records were not written";
    watch_wiring() = saved_wiring;
  }

  std::vector<json> events(const std::string& type) {
    std::vector<json> out;
    for (auto& [name, payload] : app->events_named("folder-watcher-event"))
      if (payload.value("type", "") == type) out.push_back(payload);
    return out;
  }
};

}  // namespace qv::testing
