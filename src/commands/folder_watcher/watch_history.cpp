#include "commands/folder_watcher/watch_history.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "services/history_store.h"

namespace qv {

namespace {

class HistoryWriter {
 public:
  void push(json record) {
    std::lock_guard<std::mutex> l(mu_);
    queued_.push_back(std::move(record));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_all();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    flush_now_ = true;
    wake_.notify_all();
    const bool done = idle_.wait_for(l, limit, [&] { return queued_.empty() && !writing_; });
    flush_now_ = false;
    return done;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "qv-watch-history");
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      wake_.wait(l, [&] { return !queued_.empty(); });
      std::vector<json> records;
      records.swap(queued_);
      writing_ = true;
      l.unlock();
      append_history_batches(std::move(records));
      l.lock();
      writing_ = false;
      idle_.notify_all();
      // What comes in the next moments goes into one write, unless a flush is waiting.
      wake_.wait_for(l, std::chrono::milliseconds(WATCH_HISTORY_WRITE_GAP_MS), [&] { return flush_now_; });
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::vector<json> queued_;
  bool started_ = false, writing_ = false, flush_now_ = false;
};

HistoryWriter& writer() {
  static HistoryWriter* w = new HistoryWriter();  // its thread runs until the program ends
  return *w;
}

}  // namespace

void queue_watch_history(json record) { writer().push(std::move(record)); }

bool flush_watch_history(std::chrono::milliseconds limit) { return writer().flush(limit); }

}  // namespace qv
