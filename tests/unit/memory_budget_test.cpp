// The memory budget of the image work: order of granting, the lone oversized request,
// the helpers' non-blocking requests and giving up.
#include "core/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, GrantsWithinTheLimitAndAloneBeyondIt) {
  MemoryBudget b(100);
  auto a = b.acquire(60);
  ASSERT_TRUE(a.granted());
  EXPECT_EQ(b.held(), 60u);
  EXPECT_FALSE(b.try_acquire(50).granted()) << "60 + 50 is over the limit";
  {
    auto c = b.try_acquire(40);
    EXPECT_TRUE(c.granted());
    EXPECT_EQ(b.held(), 100u);
  }
  EXPECT_EQ(b.held(), 60u) << "a lease gives its bytes back when it ends";
  a.release();
  EXPECT_EQ(b.held(), 0u);
  // Larger than the whole budget: granted once nothing is held, never beside anything.
  auto big = b.acquire(500);
  EXPECT_TRUE(big.granted());
  EXPECT_FALSE(b.try_acquire(1).granted());
  EXPECT_FALSE(MemoryBudget(100).try_acquire(101).granted()) << "a helper never takes more than the budget";
}

TEST(MemoryBudget, WaitersAreServedInOrderAndHelpersDoNotJumpTheQueue) {
  MemoryBudget b(100);
  auto first = b.acquire(80);
  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> waiting{0};
  auto waiter = [&](int id, std::uint64_t bytes) {
    ++waiting;
    auto l = b.acquire(bytes);
    std::lock_guard<std::mutex> g(mu);
    order.push_back(id);
  };
  std::thread big(waiter, 1, 90);
  while (waiting < 1) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the big request is in line first
  // 20 fits beside the first lease but not beside the big one, so the grants (not the threads'
  // wake-ups) decide the order.
  std::thread small(waiter, 2, 20);
  while (waiting < 2) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(b.try_acquire(10).granted()) << "room for 20 bytes, but a request is waiting";
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(order.empty()) << "the small request does not pass the big one";
  }
  first.release();
  big.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.held(), 0u);
}

TEST(MemoryBudget, GivingUpWithdrawsTheRequest) {
  MemoryBudget b(100);
  auto held = b.acquire(100);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    auto l = b.acquire(50, [&] { return stop.load(); });
    EXPECT_FALSE(l.granted());
  });
  std::this_thread::sleep_for(30ms);
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the wait notices within a tick";
  held.release();
  EXPECT_TRUE(b.try_acquire(100).granted()) << "nothing is left waiting";
}

TEST(MemoryBudget, LimitFromASourceIsReadWhenNothingIsHeld) {
  std::uint64_t limit = 100;
  MemoryBudget b([&] { return limit; });
  EXPECT_EQ(b.limit(), 100u);
  auto a = b.acquire(10);
  limit = 50;
  auto c = b.acquire(10);
  EXPECT_EQ(b.limit(), 100u) << "not while something is held";
  a.release();
  c.release();
  EXPECT_EQ(b.limit(), 50u);
  EXPECT_GT(half_available_memory(), 0u);
}

}  // namespace
}  // namespace qv
