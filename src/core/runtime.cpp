#include "core/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/cpus.h"
#include "core/log.h"

namespace qv {

// The pools and the timer thread start on their first use: a process that never
// needs them (the tool server answering its first requests) never pays for them.
struct Runtime::Impl {
  unsigned task_threads, blocking_threads;
  std::once_flag tasks_once, blocking_once, timers_once;
  std::unique_ptr<asio::thread_pool> tasks, blocking;
  asio::io_context timers;
  asio::executor_work_guard<asio::io_context::executor_type> timer_work;
  std::thread timer_thread;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<bool> stopping{false};

  Impl(unsigned t, unsigned b) : task_threads(t), blocking_threads(b), timer_work(asio::make_work_guard(timers)) {}

  asio::thread_pool& task_pool() {
    std::call_once(tasks_once, [this] {
      named_threads("qv-task", [&] { tasks = std::make_unique<asio::thread_pool>(task_threads); });
    });
    return *tasks;
  }
  asio::thread_pool& blocking_pool() {
    std::call_once(blocking_once, [this] {
      named_threads("qv-blocking", [&] { blocking = std::make_unique<asio::thread_pool>(blocking_threads); });
    });
    return *blocking;
  }
  void start_timers() {
    std::call_once(timers_once, [this] {
      named_threads("qv-timers", [&] { timer_thread = std::thread([this] { timers.run(); }); });
    });
  }

  // A new thread takes the name of the thread that makes it; the pools are made on first
  // use, from whichever thread that is, so they are made under a name of their own.
  template <class F>
  static void named_threads(const char* name, F&& make) {
    char caller[16] = {};
    const bool known = pthread_getname_np(pthread_self(), caller, sizeof caller) == 0;
    pthread_setname_np(pthread_self(), name);
    make();
    if (known) pthread_setname_np(pthread_self(), caller);
  }

  std::function<void()> track(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
    }
    return [this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // A task never takes the process down. Not its text: it may quote what it was parsing.
        log_line("A background task failed (an exception was thrown)");
      }
      std::lock_guard<std::mutex> lock(mu);
      if (--running == 0) cv.notify_all();
    };
  }
};

static unsigned default_task_threads() { return std::max(2u, usable_cpus()); }

Runtime::Runtime(Options opts)
    : impl_(std::make_unique<Impl>(opts.task_threads ? opts.task_threads : default_task_threads(),
                                   opts.blocking_threads ? opts.blocking_threads : 64)) {}

Runtime::~Runtime() {
  impl_->timer_work.reset();
  impl_->timers.stop();
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  if (impl_->tasks) impl_->tasks->join();
  if (impl_->blocking) impl_->blocking->join();
}

bool Runtime::spawn(std::function<void()> fn) {
  if (impl_->stopping) return false;
  asio::thread_pool& pool = impl_->task_pool();
  asio::post(pool, impl_->track(std::move(fn)));
  return true;
}

bool Runtime::spawn_blocking(std::function<void()> fn) {
  if (impl_->stopping) return false;
  asio::thread_pool& pool = impl_->blocking_pool();
  asio::post(pool, impl_->track(std::move(fn)));
  return true;
}

void Runtime::TimerHandle::cancel() {
  if (auto t = std::static_pointer_cast<asio::steady_timer>(impl)) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

Runtime::TimerHandle Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  impl_->start_timers();
  auto timer = std::make_shared<asio::steady_timer>(impl_->timers, delay);
  timer->async_wait([this, timer, fn = std::move(fn)](const asio::error_code& ec) mutable {
    if (!ec) spawn(std::move(fn));
  });
  TimerHandle h;
  h.impl = timer;
  return h;
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  impl_->stopping = true;
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [this] { return impl_->running == 0; });
}

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

int thread_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno ? 0 : nice;
}

void run_as_background_work() {
  // The batch policy keeps the thread's full share beside other programs (a nice of +10 left it a
  // tenth of theirs), while it never preempts another thread on waking, so the window's threads
  // come first when they wake to draw. On Linux the policy belongs to the thread, and both new
  // threads and forked children (FFmpeg) inherit it.
  sched_param param{};
  param.sched_priority = 0;
  static std::atomic<bool> told{false};
  if (::sched_setscheduler(0, SCHED_BATCH, &param) != 0 && !told.exchange(true))
    log_line("Batch work runs under the usual scheduling policy: " + std::string(std::strerror(errno)));
}

bool runs_as_background_work() { return ::sched_getscheduler(0) == SCHED_BATCH; }

}  // namespace qv
