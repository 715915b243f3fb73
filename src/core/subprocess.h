#pragma once
// Child processes without a shell: an argument vector, stdin from /dev/null,
// both pipes drained, the child in its own process group (killed as a group) and
// killed by the system when this process dies.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv {

struct ProcessOptions {
  std::optional<std::chrono::milliseconds> timeout;        // kill the group when exceeded
  std::function<void(pid_t)> on_start;                     // e.g. record the pid for a later cancel
  std::function<void(const std::string&)> on_stderr_line;  // each complete stderr line, as it arrives
  std::function<bool()> should_cancel;                     // polled; true kills the group
  std::vector<std::string> extra_env;                      // "KEY=VALUE" added to the inherited environment
  size_t max_capture = 256u << 20;                         // bytes kept per stream
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  bool timed_out = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0 && term_signal == 0; }
};

// Runs argv[0] (looked up in PATH when it has no "/") and waits for it.
// Fails only when the program cannot be started.
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Sends SIGKILL to the whole process group of a child started by run_process.
void kill_process_group(pid_t pid);

}  // namespace qv
