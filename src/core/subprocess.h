#pragma once
// Child processes without a shell: an argument vector, stdin from /dev/null (or a pipe of the caller's),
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
  // Each stdout line as it arrives (split at "\n", one "\r" before it dropped), the last one
  // at the end of the stream even without a line break.
  std::function<void(const std::string&)> on_stdout_line;
  // Once the child has ended, before it is reaped: until then its pid (and group id) cannot be
  // reused, so whatever recorded the pid can forget it here and never signal a stranger.
  std::function<void()> on_exit;
  std::function<bool()> should_cancel;  // polled; true kills the group
  std::vector<std::string> extra_env;   // "KEY=VALUE" added to the inherited environment
  // The child's stdin instead of /dev/null: the other end of a pipe or socket the caller writes
  // to (close-on-exec, so no other child keeps it), never this process's own stdin.
  int stdin_fd = -1;
  size_t max_capture = 256u << 20;  // bytes kept per stream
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

// Sends SIGKILL to the process group of every child of run_process that has not
// been reaped yet (the program's shutdown); answers how many there were.
int kill_all_process_groups();

}  // namespace qv
