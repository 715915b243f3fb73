#include "engine/output/output_syncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs.h"
#include "engine/output/replace_file.h"

namespace qv {

namespace {
// Descriptors kept open at once; past it a worker syncs its own file, well below the usual
// limit of 1024 open files.
constexpr std::size_t kMaxInFlight = 256;
}  // namespace

OutputSyncs::~OutputSyncs() { (void)finish(); }

void OutputSyncs::sync_here(int fd, std::filesystem::path path) {
  const bool ok = replace_ops().fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (ok) return;
  std::lock_guard<std::mutex> l(mu_);
  failures_.push_back({std::move(path), os_error_text(e)});
}

void OutputSyncs::add(int fd, std::filesystem::path path) {
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!closed_ && in_flight_ < kMaxInFlight) {
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          l.unlock();
          sync_here(fd, std::move(path));
          return;
        }
      }
      queue_.push_back({fd, std::move(path)});
      ++in_flight_;
      changed_.notify_all();
      return;
    }
  }
  sync_here(fd, std::move(path));
}

void OutputSyncs::run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    changed_.wait(l, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::vector<Pending> group = std::move(queue_);
    queue_.clear();
    l.unlock();
    // Write-back of the whole group starts first, so the syncs that follow mostly find their
    // data written and one journal commit covers many of them.
    for (const auto& p : group) ::sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::vector<Failure> failed;
    for (auto& p : group) {
      if (replace_ops().fsync(p.fd) != 0) failed.push_back({std::move(p.path), os_error_text(errno)});
      ::close(p.fd);
    }
    l.lock();
    for (auto& f : failed) failures_.push_back(std::move(f));
    in_flight_ -= group.size();
  }
}

std::vector<OutputSyncs::Failure> OutputSyncs::finish() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    changed_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Failure> out = std::move(failures_);
  failures_.clear();
  return out;
}

}  // namespace qv
