#include "commands/system/insomnia.h"

#include "commands/system/keep_awake.h"

namespace qv {

std::atomic<bool>& insomnia_flag() {
  static std::atomic<bool> INSOMNIA_ENABLED{false};
  return INSOMNIA_ENABLED;
}

void set_insomnia(bool enabled) {
  (void)insomnia_flag().exchange(enabled);
  keep_awake_follow_flag();
}

bool flip_insomnia() {
  auto& flag = insomnia_flag();
  bool old = flag.load();
  // A plain load-then-store would lose one of two flips that race (menu vs. command).
  while (!flag.compare_exchange_weak(old, !old)) {}
  keep_awake_follow_flag();
  return !old;
}

}  // namespace qv
