#include "commands/folder_watcher/settle.h"

namespace qv {

SettleStep settle_step(SettleState& s, std::optional<std::uint64_t> size, WriteHint hint, const SettleLimits& limits) {
  s.polls += 1;
  if (size) {
    if (*size != 0 && *size == s.last_size) {
      s.repeats += 1;
      // A writer's close says nothing of the next write: a file written in pieces is closed after each.
      const unsigned needed = hint == WriteHint::Writing ? limits.open_writer_repeats : limits.stable_repeats;
      if (s.repeats >= needed) return SettleStep::Settled;
    } else {
      s.last_size = *size;
      s.repeats = 0;
    }
  }
  if (s.polls < limits.max_polls) return SettleStep::Wait;
  if (s.last_size == 0) return SettleStep::GiveUp;
  // Past the usual wait a file that is still there is waited for until its size holds (a writer's
  // pause between two pieces is no end), up to the cap.
  if (size && s.polls < limits.growing_max_polls) return SettleStep::Wait;
  return SettleStep::Settled;
}

}  // namespace qv
