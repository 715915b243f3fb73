#include "commands/folder_watcher/watch_engines.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "commands/compression/batch_pool.h"
#include "core/channel.h"
#include "core/cpus.h"
#include "core/log.h"

namespace qv {

namespace {

// A few engine threads of the watchers' own, made on first use and kept: a burst of
// settled files waits here in a queue, holding no thread, and each file is
// compressed on a thread whose memory is already in use from the last one.
class EngineGate {
 public:
  explicit EngineGate(unsigned threads) : max_threads_(std::max(1u, threads)) {}
  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++pending_;
      // A new thread only when the threads there are fewer than the jobs queued or running.
      if (started_ < pending_ && started_ < max_threads_) {
        ++started_;
        std::thread([this] { work(); }).detach();
      }
    }
    jobs_.send(std::move(job));
  }

  // Waits until no job is queued or running, up to `deadline`; false when time ran out first.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    return idle_cv_.wait_until(l, deadline, [&] { return pending_ == 0; });
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "qv-watch-engine");
    while (auto job = jobs_.receive()) {
      try {
        (*job)();
      } catch (...) { log_raw("[Watcher] A watched file's task failed (an exception was thrown)"); }
      job.reset();  // what the task holds goes before it counts as done
      std::lock_guard<std::mutex> l(mu_);
      if (--pending_ == 0) idle_cv_.notify_all();
    }
  }

  Channel<std::function<void()>> jobs_;  // never closed: the threads run until the program ends
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::size_t pending_ = 0;  // queued or running
  const unsigned max_threads_;
  unsigned started_ = 0;
};

EngineGate& image_gate() {
  static EngineGate* g = new EngineGate(watch_engine_slots());
  return *g;
}
EngineGate& video_gate() {
  static EngineGate* g = new EngineGate(1);
  return *g;
}

}  // namespace

void submit_watch_job(bool video, std::function<void()> job) {
  (video ? video_gate() : image_gate()).submit(std::move(job));
}

bool wait_for_watch_engines(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool images = image_gate().wait_idle(deadline);
  return video_gate().wait_idle(deadline) && images;
}

unsigned watch_engine_slots() { return std::min(usable_cpus(), MAX_POOL_THREADS); }

}  // namespace qv
