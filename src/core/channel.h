#pragma once
// A closable queue between threads: any number of senders, any number of
// receivers, no bound. Closing stops the sends; what is queued is still received,
// and every receiver that waits wakes once the queue is empty.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed: the value is dropped.
  bool send(T value) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // The oldest value; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !queue_.empty() || closed_; });
    return take(l);
  }

  enum class Wait { Received, TimedOut, Closed };
  // As receive(), giving up after `limit`.
  Wait receive_for(std::chrono::milliseconds limit, T& out) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !queue_.empty() || closed_; })) return Wait::TimedOut;
    std::optional<T> v = take(l);
    if (!v) return Wait::Closed;
    out = std::move(*v);
    return Wait::Received;
  }

  // Everything queued, at least one value; empty once the channel is closed and empty.
  std::vector<T> receive_all() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !queue_.empty() || closed_; });
    std::vector<T> all;
    all.reserve(queue_.size());
    for (auto& v : queue_) all.push_back(std::move(v));
    queue_.clear();
    return all;
  }

  void close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Closes and drops what is queued: for a receiver that stops listening.
  void close_and_discard() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace qv
