#pragma once
// Outputs delivered under a new name whose data reaches the disk off the worker that wrote
// them: one thread starts each file's write-back as it arrives and syncs what has arrived as a
// group, and the batch waits for them all before it answers. A new name replaces nothing, so a
// crash before its sync loses only that output; a delivery that replaces a file syncs first.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

class OutputSyncs {
 public:
  struct Failure {
    std::filesystem::path path;
    std::string error;
  };

  OutputSyncs() = default;
  ~OutputSyncs();
  OutputSyncs(const OutputSyncs&) = delete;
  OutputSyncs& operator=(const OutputSyncs&) = delete;

  // Takes `fd`, open on the delivered file now at `path`: it is synced, then closed. Synced
  // here when the sync thread cannot start, after finish(), or while too many wait already.
  void add(int fd, std::filesystem::path path);
  // Returns once every file added so far is synced: those whose sync failed, with why.
  std::vector<Failure> finish();

 private:
  struct Pending {
    int fd;
    std::filesystem::path path;
  };
  void run();
  void sync_here(int fd, std::filesystem::path path);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Pending> queue_;
  std::vector<Failure> failures_;
  std::size_t in_flight_ = 0;  // queued or being synced: each holds a descriptor
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace qv
