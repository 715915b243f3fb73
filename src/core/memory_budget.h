#pragma once
// How much memory the image work of the process may hold at once. A job asks for
// its estimate before it starts and gives it back when it ends; requests are
// granted in the order they were made. A request larger than the whole budget is
// granted once nothing else is held, so such a job runs alone instead of never.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace qv {

class MemoryBudget {
 public:
  // A fixed limit.
  explicit MemoryBudget(std::uint64_t limit_bytes);
  // A limit read again from `source` whenever nothing is held (the system's free
  // memory changes, and our own jobs must not count against themselves).
  explicit MemoryBudget(std::function<std::uint64_t()> source);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held until released or destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    bool granted() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    void release();

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* b, std::uint64_t bytes) : budget_(b), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits, after every earlier request, until `bytes` fit beside what is held or
  // nothing is held. `give_up` is asked about every 50 ms while waiting; when it
  // answers true the request is withdrawn and the lease is not granted.
  Lease acquire(std::uint64_t bytes, const std::function<bool()>& give_up = {});
  // Granted only when `bytes` fit now and no request is waiting.
  Lease try_acquire(std::uint64_t bytes);

  std::uint64_t limit() const;
  std::uint64_t held() const;

  // The process's budget: half of the memory the system reports available.
  static MemoryBudget& process();

 private:
  void give_back(std::uint64_t bytes);
  bool fits(std::uint64_t bytes) const;
  void refresh_limit();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::uint64_t()> source_;
  std::uint64_t limit_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::list<std::uint64_t> waiting_;  // tickets in the order of asking
};

// Half of the memory the system reports available (MemAvailable), or of the
// free physical pages when that cannot be read.
std::uint64_t half_available_memory();

}  // namespace qv
