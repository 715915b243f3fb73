#pragma once
// Waiting on a condition with a generous limit, for tests that watch real threads.
#include <chrono>
#include <thread>

namespace qv::testing {

// Polls `done` every 10 ms; false when it did not hold within `limit`.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::testing
