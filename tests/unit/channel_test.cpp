// The closable queue: values in order, what is queued still received after a close,
// sends refused once closed, and a receiver waiting when the channel closes woken
// with nothing, whichever way it receives.
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// One way of receiving, reduced to what every case checks: the values it got in one call,
// and whether it reported the channel closed.
struct Got {
  std::vector<int> values;
  bool closed = false;
};
struct Receiver {
  const char* name;
  std::function<Got(Channel<int>&)> receive;
};

const std::vector<Receiver>& receivers() {
  static const std::vector<Receiver> all = {
      {"receive",
       [](Channel<int>& c) {
         auto v = c.receive();
         return v ? Got{{*v}, false} : Got{{}, true};
       }},
      {"receive_for",
       [](Channel<int>& c) {
         int v = 0;
         switch (c.receive_for(10s, v)) {
           case Channel<int>::Wait::Received: return Got{{v}, false};
           case Channel<int>::Wait::Closed: return Got{{}, true};
           case Channel<int>::Wait::TimedOut: break;
         }
         ADD_FAILURE() << "timed out with a value or a close due";
         return Got{};
       }},
      {"receive_all",
       [](Channel<int>& c) {
         auto got = c.receive_all();
         return Got{got, got.empty()};
       }},
  };
  return all;
}

// Receives until the channel reports closed; the values in the order received.
std::vector<int> drain(const Receiver& r, Channel<int>& c) {
  std::vector<int> out;
  for (int guard = 0; guard < 100; ++guard) {
    Got g = r.receive(c);
    if (g.closed) return out;
    out.insert(out.end(), g.values.begin(), g.values.end());
  }
  ADD_FAILURE() << r.name << " never reported the channel closed";
  return out;
}

TEST(Channel, EveryReceiverTable) {
  struct Case {
    const char* name;
    std::function<void(Channel<int>&)> before;  // what senders did before the receiving starts
    std::vector<int> received;
  };
  const std::vector<Case> cases = {
      {"queued values come first, in order, then the close",
       [](Channel<int>& c) {
         for (int v : {1, 2, 3}) EXPECT_TRUE(c.send(v));
         c.close();
       },
       {1, 2, 3}},
      {"a send after the close is refused and never received",
       [](Channel<int>& c) {
         EXPECT_TRUE(c.send(1));
         c.close();
         EXPECT_FALSE(c.send(2));
       },
       {1}},
      {"closing twice is one close",
       [](Channel<int>& c) {
         c.close();
         c.close();
       },
       {}},
      {"a discarding close drops what is queued",
       [](Channel<int>& c) {
         for (int v : {1, 2}) EXPECT_TRUE(c.send(v));
         c.close_and_discard();
         EXPECT_FALSE(c.send(3));
       },
       {}},
  };
  for (const auto& r : receivers()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.name);
      Channel<int> ch;
      c.before(ch);
      EXPECT_EQ(drain(r, ch), c.received);
    }
  }
}

// A receiver waiting on its own thread; the thread is left behind if the channel never wakes
// it, so a fault fails the test instead of hanging it.
struct WaitingReceiver {
  std::shared_ptr<Channel<int>> channel = std::make_shared<Channel<int>>();
  std::future<Got> got;

  explicit WaitingReceiver(const Receiver& r) {
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    std::promise<Got> promise;
    got = promise.get_future();
    std::thread([c = channel, waiting, &r, p = std::move(promise)]() mutable {
      *waiting = true;
      p.set_value(r.receive(*c));
    }).detach();
    while (!*waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely inside the wait by now; either order must end the same
  }
};

TEST(Channel, CloseWakesAReceiverThatWaits) {
  for (const auto& r : receivers()) {
    SCOPED_TRACE(r.name);
    WaitingReceiver w(r);
    w.channel->close();
    ASSERT_EQ(w.got.wait_for(10s), std::future_status::ready) << "the close did not wake the receiver";
    Got g = w.got.get();
    EXPECT_TRUE(g.closed);
    EXPECT_TRUE(g.values.empty());
  }
}

TEST(Channel, SendWakesAReceiverThatWaits) {
  for (const auto& r : receivers()) {
    SCOPED_TRACE(r.name);
    WaitingReceiver w(r);
    ASSERT_TRUE(w.channel->send(7));
    ASSERT_EQ(w.got.wait_for(10s), std::future_status::ready) << "the send did not wake the receiver";
    Got g = w.got.get();
    EXPECT_FALSE(g.closed);
    EXPECT_EQ(g.values, std::vector<int>{7});
  }
}

// The twin of the close: an open, empty channel gives the timed receiver nothing but a time-out.
TEST(Channel, OpenAndEmptyTimesOutRatherThanClosing) {
  Channel<int> ch;
  int v = 0;
  EXPECT_EQ(ch.receive_for(1ms, v), Channel<int>::Wait::TimedOut);
  ASSERT_TRUE(ch.send(4));
  EXPECT_EQ(ch.receive_for(1ms, v), Channel<int>::Wait::Received);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(ch.receive_for(1ms, v), Channel<int>::Wait::TimedOut);
}

TEST(Channel, ManySendersOneReceiverLoseNothing) {
  Channel<int> ch;
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&ch, s] {
      for (int i = 0; i < kEach; ++i) ch.send(s * kEach + i);
    });
  auto received = std::async(std::launch::async, [&] {
    std::vector<int> all;
    while (auto v = ch.receive()) all.push_back(*v);
    return all;
  });
  for (auto& t : senders) t.join();
  ch.close();
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  std::vector<int> all = received.get();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSenders * kEach));
  // Each sender's values arrive in the order it sent them.
  std::vector<int> last(kSenders, -1);
  for (int v : all) {
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
}

}  // namespace
}  // namespace qv
