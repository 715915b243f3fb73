#pragma once
// A job that runs one pass at a time. A start while a pass runs asks for one
// more pass after it, and any number of such starts fold into that one pass:
// whatever was waiting when a start came is handled by a pass that began after it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.h"

namespace qv {

template <class T>
class SerialRuns {
 public:
  using Pass = std::function<T()>;
  using Spawn = std::function<void(std::function<void()>)>;
  // What a caller that joined a running pass answers: that pass's result and the
  // result of the pass that began after it asked. By default the later one alone.
  using Combine = std::function<T(const T& joined, const T& after)>;

  // `spawn` starts the background loop of request(); `fallback` answers a pass that threw.
  SerialRuns(Pass pass, Spawn spawn, T fallback, Combine combine = {})
      : pass_(std::move(pass)),
        spawn_(std::move(spawn)),
        fallback_(std::move(fallback)),
        combine_(std::move(combine)) {}
  SerialRuns(const SerialRuns&) = delete;
  SerialRuns& operator=(const SerialRuns&) = delete;

  // With nothing running, runs the passes itself (its own and those asked for
  // meanwhile) and answers the result of its own. Otherwise joins the running
  // pass, waits for it and for a pass that began after this call, and answers
  // the two results combined.
  T run_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++requested_;
    const std::uint64_t after = started_ + 1;
    want(after);
    if (!running_) {
      running_ = true;
      loop(lock);
      return take(after);
    }
    const std::optional<std::uint64_t> joined = in_pass_ ? std::optional<std::uint64_t>(started_) : std::nullopt;
    if (joined) want(*joined);
    done_.wait(lock, [&] { return finished_ >= after; });
    T later = take(after);
    if (!joined) return later;
    T first = take(*joined);
    return combine_ ? combine_(first, later) : later;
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
  // Keeps the result of pass `number` until every caller that wants it has taken it.
  void want(std::uint64_t number) { ++results_[number].second; }
  T take(std::uint64_t number) {
    auto it = results_.find(number);
    T value = it->second.first ? *it->second.first : fallback_;
    if (--it->second.second == 0) results_.erase(it);
    return value;
  }

  // Runs passes until no start is left unserved; `lock` is held on entry and on return.
  void loop(std::unique_lock<std::mutex>& lock) {
    while (covered_ < requested_) {
      const std::uint64_t covers = requested_;
      const std::uint64_t number = ++started_;
      in_pass_ = true;
      lock.unlock();
      T result = fallback_;
      try {
        result = pass_();
      } catch (...) { log_line("A background pass failed (an exception was thrown)"); }
      lock.lock();
      in_pass_ = false;
      covered_ = covers;
      finished_ = number;
      if (auto it = results_.find(number); it != results_.end()) it->second.first = std::move(result);
      done_.notify_all();
    }
    running_ = false;
  }

  Pass pass_;
  Spawn spawn_;
  T fallback_;
  Combine combine_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  bool in_pass_ = false;
  std::uint64_t requested_ = 0;  // starts asked for
  std::uint64_t covered_ = 0;    // starts served by the passes finished so far
  std::uint64_t started_ = 0;    // passes begun; they are numbered from 1
  std::uint64_t finished_ = 0;   // the number of the last finished pass
  std::map<std::uint64_t, std::pair<std::optional<T>, int>> results_;
};

}  // namespace qv
