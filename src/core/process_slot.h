#pragma once
// The process id of the running FFmpeg child, so a cancel or Quit can end it.
#include <sys/types.h>

#include <mutex>
#include <optional>

namespace qv {

class ProcessSlot {
 public:
  void set(pid_t pid) {
    std::lock_guard<std::mutex> l(mu_);
    pid_ = pid;
  }
  void clear(pid_t pid) {
    std::lock_guard<std::mutex> l(mu_);
    if (pid_ == pid) pid_.reset();
  }
  std::optional<pid_t> get() const {
    std::lock_guard<std::mutex> l(mu_);
    return pid_;
  }
  // Kills the recorded child's process group; answers whether one was recorded.
  bool kill();

 private:
  mutable std::mutex mu_;
  std::optional<pid_t> pid_;
};

ProcessSlot& ffmpeg_process_slot();

}  // namespace qv
