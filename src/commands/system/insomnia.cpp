#include "commands/system/insomnia.h"

namespace qv {

std::atomic<bool>& insomnia_flag() {
  static std::atomic<bool> INSOMNIA_ENABLED{false};
  return INSOMNIA_ENABLED;
}

bool flip_insomnia() {
  auto& flag = insomnia_flag();
  bool old = flag.load();
  // A plain load-then-store would lose one of two flips that race (menu vs. command).
  while (!flag.compare_exchange_weak(old, !old)) {}
  return !old;
}

}  // namespace qv
