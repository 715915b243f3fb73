#include "core/process_slot.h"

#include "core/subprocess.h"

namespace qv {
bool ProcessSlot::kill() {
  std::optional<pid_t> p = get();
  if (!p) return false;
  kill_process_group(*p);
  return true;
}
ProcessSlot& ffmpeg_process_slot() {
  static ProcessSlot s;
  return s;
}
}  // namespace qv
