#pragma once
// The process's asynchronous runtime: a task pool for commands and short tasks,
// a larger blocking pool for work that waits (batches, previews, child processes),
// and timers. Built on standalone Asio; each pool starts its threads on its first task.
#include <chrono>
#include <functional>
#include <memory>

namespace qv {

class Runtime {
 public:
  struct Options {
    unsigned task_threads = 0;  // 0: the CPUs this process may use (at least 2)
    unsigned blocking_threads = 64;
  };
  explicit Runtime(Options opts);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Both answer false, and drop `fn` unrun, once shutdown() has begun.
  bool spawn(std::function<void()> fn);
  bool spawn_blocking(std::function<void()> fn);
  // Runs `fn` on the task pool after `delay`; the returned handle cancels it while pending.
  class TimerHandle {
   public:
    void cancel();
    std::shared_ptr<void> impl;
  };
  TimerHandle run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Stops accepting work and waits up to `limit` for running tasks; answers whether all ended.
  bool shutdown(std::chrono::milliseconds limit);

  // The shared process-wide runtime (created on first use).
  static Runtime& global();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Batch work takes its share of the processor beside other programs and gives way to the window
// on a wake-up: the calling thread, and the threads and child processes it starts from then on,
// run under the batch scheduling policy, at their nice value. Only threads made for that work call
// this.
void run_as_background_work();
// Whether the calling thread runs as batch work.
bool runs_as_background_work();

// The calling thread's nice value.
int thread_nice();

}  // namespace qv
