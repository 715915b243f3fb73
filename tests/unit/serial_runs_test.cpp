// One pass at a time: starts during a pass fold into one more, every waiting
// caller is served by a pass that began after it asked, and each answers the
// pass it ran or joined.
#include "core/serial_runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Whether thread `tid` of this process sleeps in the kernel (here: in a wait for the pass).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(SerialRuns, StartsDuringAPassFoldIntoOneMore) {
  std::atomic<int> passes{0}, running{0}, overlap{0};
  std::promise<void> entered, release;
  auto go = release.get_future().share();
  SerialRuns<int> runs(
      [&] {
        if (running++ > 0) ++overlap;
        const int n = ++passes;
        if (n == 1) {
          entered.set_value();
          go.wait();
        }
        --running;
        return n;
      },
      [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); }, -1);

  auto first = std::async(std::launch::async, [&] { return runs.run_and_wait(); });
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) runs.request();
  std::vector<std::future<int>> waiters;
  std::vector<std::atomic<pid_t>> asking(3);
  for (auto& tid : asking)
    waiters.push_back(std::async(std::launch::async, [&runs, &mine = tid] {
      mine = gettid();
      return runs.run_and_wait();
    }));
  // The first pass ends once every waiter has asked (in any order) and sleeps in its wait: on a busy
  // machine a thread can start, or reach its call, long after it was made.
  for (auto& tid : asking) {
    while (tid.load() == 0) std::this_thread::yield();
    while (!sleeping(tid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.set_value();
  EXPECT_GE(first.get(), 1);
  for (auto& w : waiters) EXPECT_GE(w.get(), 2);  // a pass after the one they found running
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(overlap.load(), 0);

  // With nothing running, a request starts a pass of its own.
  runs.request();
  for (int i = 0; i < 200 && passes.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runs.run_and_wait(), 4);
}

TEST(SerialRuns, EachCallAnswersThePassItRanOrJoined) {
  std::atomic<int> passes{0};
  std::promise<void> entered, release;
  auto go = release.get_future().share();
  SerialRuns<int> runs(
      [&] {
        const int n = ++passes;
        if (n == 1) {
          entered.set_value();
          go.wait();
        }
        return n * 100;
      },
      [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); }, -1,
      [](const int& joined, const int& after) { return joined + after / 100; });

  auto runner = std::async(std::launch::async, [&] { return runs.run_and_wait(); });
  entered.get_future().wait();
  std::vector<std::future<int>> joined;
  std::atomic<int> asking{0};
  for (int i = 0; i < 3; ++i)
    joined.push_back(std::async(std::launch::async, [&] {
      ++asking;
      return runs.run_and_wait();
    }));
  while (asking.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // from asking to waiting is a few instructions
  release.set_value();
  // The runner ran the second pass for the others too, but answers its own.
  EXPECT_EQ(runner.get(), 100);
  for (auto& j : joined) EXPECT_EQ(j.get(), 102);  // the pass they joined, with the one after it
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(runs.run_and_wait(), 300);
}

TEST(SerialRuns, AThrowingPassAnswersTheFallback) {
  SerialRuns<int> runs([]() -> int { throw std::runtime_error("x"); }, [](std::function<void()> fn) { fn(); }, 7);
  EXPECT_EQ(runs.run_and_wait(), 7);
  EXPECT_EQ(runs.run_and_wait(), 7);  // and the next one still runs
}

}  // namespace
}  // namespace qv
