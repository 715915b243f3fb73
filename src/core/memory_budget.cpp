/*
 * Hands out byte leases against a shared limit. acquire queues a ticket and waits on cv_ until it
 * is first in line and fits; a released Lease goes through give_back, which lowers held_ and wakes
 * the waiters. mu_ guards the limit, the held sum and the queue.
 */
#include "core/memory_budget.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace qv {

// The source loses its budget, so the bytes are given back once.
MemoryBudget::Lease::Lease(Lease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Lease::release() {
  if (!budget_) return;
  budget_->give_back(bytes_);
  budget_ = nullptr;
}

MemoryBudget::MemoryBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

MemoryBudget::MemoryBudget(std::function<std::uint64_t()> source) : source_(std::move(source)) {
  limit_ = source_ ? source_() : 0;
}

bool MemoryBudget::fits(std::uint64_t bytes) const {
  // Testing bytes against limit_ first keeps the subtraction from wrapping. With limit 100 and 60
  // held, 30 fits (60 <= 70) and 50 does not.
  return held_ == 0 || (bytes <= limit_ && held_ <= limit_ - bytes);
}

void MemoryBudget::refresh_limit() {
  // Runs with mu_ held, so source_ must not call back into this budget.
  if (source_ && held_ == 0) limit_ = source_();
}

MemoryBudget::Lease MemoryBudget::acquire(std::uint64_t bytes, const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mu_);
  refresh_limit();
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  for (;;) {
    if (waiting_.front() == ticket && fits(bytes)) break;
    // Also asked under mu_: give_up must not release a lease or query this budget, or it would
    // deadlock.
    if (give_up && give_up()) {
      waiting_.remove(ticket);
      cv_.notify_all();  // the next in line may go now
      return {};
    }
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  waiting_.pop_front();
  held_ += bytes;
  cv_.notify_all();  // the next request may fit too
  return Lease(this, bytes);
}

MemoryBudget::Lease MemoryBudget::try_acquire(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike fits, this refuses a request above the limit even when nothing is held.
  if (!waiting_.empty() || bytes > limit_ || held_ > limit_ - bytes) return {};
  held_ += bytes;
  return Lease(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= std::min(held_, bytes);
    refresh_limit();
  }
  cv_.notify_all();
}

std::uint64_t MemoryBudget::limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

std::uint64_t MemoryBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

MemoryBudget& MemoryBudget::process() {
  // Never destroyed: workers may still hold leases while the process exits.
  static MemoryBudget* budget = new MemoryBudget(std::function<std::uint64_t()>(half_available_memory));
  return *budget;
}

std::uint64_t half_available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    // Skips the rest of the line, such as " kB", so the next read starts at a key.
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024 / 2;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / 2;
  // Neither source answered: assume 1 GiB.
  return 1ull << 30;
}

}  // namespace qv
