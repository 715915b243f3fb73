#pragma once
// A job that runs one pass at a time. A start while a pass runs asks for one
// more pass after it, and any number of such starts fold into that one pass:
// whatever was waiting when a start came is handled by a pass that began after it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "core/log.h"

namespace qv {

template <class T>
class SerialRuns {
 public:
  using Pass = std::function<T()>;
  using Spawn = std::function<void(std::function<void()>)>;

  // `spawn` starts the background loop of request(); `fallback` answers a pass that threw.
  SerialRuns(Pass pass, Spawn spawn, T fallback)
      : pass_(std::move(pass)), spawn_(std::move(spawn)), fallback_(std::move(fallback)) {}
  SerialRuns(const SerialRuns&) = delete;
  SerialRuns& operator=(const SerialRuns&) = delete;

  // Waits for a pass that began after this call and answers its result; runs
  // the passes itself when none is running.
  T run_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    const std::uint64_t mine = ++requested_;
    if (!running_) {
      running_ = true;
      loop(lock);
      return last_;
    }
    done_.wait(lock, [&] { return completed_ >= mine; });
    return last_;
  }

  // Starts a pass in the background, or asks the running loop for one more.
  void request() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requested_;
      if (running_) return;
      running_ = true;
    }
    try {
      spawn_([this] {
        std::unique_lock<std::mutex> lock(mu_);
        loop(lock);
      });
    } catch (...) {
      log_line("A background pass could not be started");
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
    }
  }

 private:
  // Runs passes until no start is left unserved; `lock` is held on entry and on return.
  void loop(std::unique_lock<std::mutex>& lock) {
    while (completed_ < requested_) {
      const std::uint64_t covers = requested_;
      lock.unlock();
      T result = fallback_;
      try {
        result = pass_();
      } catch (...) { log_line("A background pass failed (an exception was thrown)"); }
      lock.lock();
      last_ = std::move(result);
      completed_ = covers;
      done_.notify_all();
    }
    running_ = false;
  }

  Pass pass_;
  Spawn spawn_;
  T fallback_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t requested_ = 0;
  std::uint64_t completed_ = 0;
  T last_{};
};

}  // namespace qv
