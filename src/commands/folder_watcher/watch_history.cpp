#include "commands/folder_watcher/watch_history.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "services/history_store.h"

namespace qv {

namespace {

class HistoryWriter {
 public:
  void push(json record) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++unwritten_;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    queued_.send(std::move(record));
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    flush_now_ = true;
    gap_.notify_all();
    const bool done = written_.wait_for(l, limit, [&] { return unwritten_ == 0; });
    flush_now_ = false;
    return done;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "qv-watch-history");
    for (;;) {
      std::vector<json> records = queued_.receive_all();
      const std::size_t n = records.size();
      append_history_batches(std::move(records));
      std::unique_lock<std::mutex> l(mu_);
      unwritten_ -= n;
      written_.notify_all();
      // What comes in the next moments goes into one write, unless a flush is waiting.
      gap_.wait_for(l, std::chrono::milliseconds(WATCH_HISTORY_WRITE_GAP_MS), [&] { return flush_now_; });
    }
  }

  Channel<json> queued_;  // never closed: the writer runs until the program ends
  std::mutex mu_;
  std::condition_variable gap_, written_;
  std::size_t unwritten_ = 0;  // queued or being written
  bool started_ = false, flush_now_ = false;
};

HistoryWriter& writer() {
  static HistoryWriter* w = new HistoryWriter();  // its thread runs until the program ends
  return *w;
}

}  // namespace

void queue_watch_history(json record) { writer().push(std::move(record)); }

bool flush_watch_history(std::chrono::milliseconds limit) { return writer().flush(limit); }

}  // namespace qv
