#pragma once
// Finished work files taking their names off the worker that wrote them. A job hands its outputs
// over and goes on with the next file; one thread syncs what has been handed over, as a group, and
// only then renames each onto its name, so a file under an output's name is always complete. The
// job's answer is passed on once its outputs have their names.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "engine/output/delivery.h"

namespace qv {

// One job's outputs waiting for their names.
class DeliveryHandoff {
 public:
  // What a delivery makes of where its file landed: the path to report, or why there is none.
  using Settle = std::function<Result<std::string>(Result<std::filesystem::path>)>;
  struct Settled {
    std::string planned;           // the path the job reported when it handed the file over
    Result<std::string> reported;  // the path it has now, or why it has none
  };

  // Gives the work file everything but its sync and its name, and keeps it for the queue; answers
  // the path to report for now (the name asked for). A work file that cannot be prepared is
  // settled at once.
  Result<std::string> hand_over(const std::filesystem::path& work, const DeliverySpec& spec, Settle settle);
  // The work file is handed over: it is the queue's to name or to remove.
  bool holds(const std::filesystem::path& work) const;
  bool empty() const { return pending_.empty(); }

 private:
  friend class DeliveryQueue;
  struct Pending {
    std::filesystem::path work;
    DeliverySpec spec;
    Settle settle;
    std::string planned;
  };
  std::vector<Pending> pending_;
};

class DeliveryQueue {
 public:
  using Then = std::function<void(std::vector<DeliveryHandoff::Settled>)>;

  DeliveryQueue() = default;
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // `then` gets the job's outputs as settled once each is synced and named (or why not). It runs on
  // the queue's thread, or on the caller's when no thread can start or after finish().
  void submit(DeliveryHandoff handoff, Then then);
  // Returns once everything submitted so far is settled and its `then` has run; one caller at a
  // time, never a `then`.
  void finish();

 private:
  struct Job {
    DeliveryHandoff handoff;
    Then then;
  };
  void run();
  static void settle_group(std::vector<Job>& jobs);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Job> queue_;
  bool closed_ = false;
  std::thread thread_;
};

// The text of an output whose data could not be synced: no output the user can rely on.
inline constexpr const char* kNotOnDiskText = "Could not write the output to the disk: ";

}  // namespace qv
