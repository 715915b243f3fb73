#include "commands/system/insomnia.h"

#include <memory>
#include <mutex>

#include "commands/system/keep_awake.h"

namespace qv {

namespace {

std::mutex& watcher_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::function<void(bool)>>& watcher() {
  static std::shared_ptr<const std::function<void(bool)>> w;
  return w;
}

// Outside the lock: a watcher may take a while (it hands the value to the main loop).
void tell_watcher(bool enabled) {
  std::shared_ptr<const std::function<void(bool)>> w;
  {
    std::lock_guard<std::mutex> l(watcher_mu());
    w = watcher();
  }
  if (w && *w) (*w)(enabled);
}

}  // namespace

std::atomic<bool>& insomnia_flag() {
  static std::atomic<bool> INSOMNIA_ENABLED{false};
  return INSOMNIA_ENABLED;
}

void set_insomnia(bool enabled) {
  (void)insomnia_flag().exchange(enabled);
  keep_awake_follow_flag();
  tell_watcher(enabled);
}

bool flip_insomnia() {
  auto& flag = insomnia_flag();
  bool old = flag.load();
  // A plain load-then-store would lose one of two flips that race (menu vs. command).
  while (!flag.compare_exchange_weak(old, !old)) {}
  keep_awake_follow_flag();
  tell_watcher(!old);
  return !old;
}

void watch_insomnia(std::function<void(bool enabled)> w) {
  auto shared = std::make_shared<const std::function<void(bool)>>(std::move(w));
  std::lock_guard<std::mutex> l(watcher_mu());
  watcher() = std::move(shared);
}

}  // namespace qv
