#include "core/process_slot.h"

#include "core/subprocess.h"

namespace qv {
bool ProcessSlot::kill() {
  // Signalled under the lock: the runner forgets the pid (under the same lock) before it reaps
  // the child, so the id here still names our child and never a process that reused it.
  std::lock_guard<std::mutex> l(mu_);
  if (!pid_) return false;
  kill_process_group(*pid_);
  return true;
}
ProcessSlot& ffmpeg_process_slot() {
  static ProcessSlot s;
  return s;
}
}  // namespace qv
