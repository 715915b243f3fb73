#include "engine/output/delivery_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/work_files.h"
#include "engine/output/replace_file.h"

namespace qv {

namespace {

namespace stdfs = std::filesystem;

// Work files synced as one group at most: each holds a descriptor while its group is synced.
constexpr std::size_t kMaxGroup = 256;

struct Syncing {
  DeliveryHandoff::Settled* settled;
  const stdfs::path* work;
  const DeliverySpec* spec;
  const DeliveryHandoff::Settle* settle;
  int fd = -1;
  int error = 0;
};

void drop_work_file(const stdfs::path& work) {
  ::unlink(work.c_str());
  forget_work_file(work);
}

// The folders of outputs renamed into them: their new names reach the disk as well.
void sync_folders(const std::set<stdfs::path>& folders) {
  for (const auto& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // Some file systems cannot sync a folder; the names are written with their next commit.
    if (replace_ops().fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
      log_line("Could not write the names in " + folder.string() + " to the disk: " + os_error_text(errno));
  }
}

}  // namespace

Result<std::string> DeliveryHandoff::hand_over(const stdfs::path& work, const DeliverySpec& spec, Settle settle) {
  if (Status st = prepare_unsynced(work, spec); !st) return settle(st.failure());
  pending_.push_back({work, spec, std::move(settle), sanitize_utf8(spec.final_path.string())});
  return pending_.back().planned;
}

bool DeliveryHandoff::holds(const stdfs::path& work) const {
  for (const auto& p : pending_)
    if (p.work == work) return true;
  return false;
}

DeliveryQueue::~DeliveryQueue() { finish(); }

void DeliveryQueue::submit(DeliveryHandoff handoff, Then then) {
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!closed_) {
      bool started = thread_.joinable();
      if (!started) {
        try {
          thread_ = std::thread([this] { run(); });
          started = true;
        } catch (const std::system_error&) {}
      }
      if (started) {
        queue_.push_back({std::move(handoff), std::move(then)});
        changed_.notify_all();
        return;
      }
    }
  }
  // No thread for it: the same steps here.
  std::vector<Job> one;
  one.push_back({std::move(handoff), std::move(then)});
  settle_group(one);
}

void DeliveryQueue::settle_group(std::vector<Job>& jobs) {
  std::vector<std::vector<DeliveryHandoff::Settled>> settled(jobs.size());
  std::vector<Syncing> files;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    auto& pending = jobs[j].handoff.pending_;
    settled[j].reserve(pending.size());
    for (auto& p : pending) {
      settled[j].push_back({p.planned, make_error("")});
      files.push_back({&settled[j].back(), &p.work, &p.spec, &p.settle});
    }
  }
  // Write-back of the whole group starts first, so the syncs that follow mostly find their data
  // written and one journal commit covers many of them.
  for (auto& f : files) {
    f.fd = replace_ops().open(f.work->c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (f.fd < 0) f.error = errno;
    else ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (auto& f : files) {
    if (f.fd < 0) continue;
    if (replace_ops().fsync(f.fd) != 0) f.error = errno;
    ::close(f.fd);
  }
  std::set<stdfs::path> folders;
  for (auto& f : files) {
    if (f.error) {
      // Never under its name: what reached the disk of it is not known.
      log_line("Could not write " + f.spec->final_path.string() + " to the disk: " + os_error_text(f.error));
      drop_work_file(*f.work);
      f.settled->reported = make_error(kNotOnDiskText + os_error_text(f.error));
      continue;
    }
    Result<stdfs::path> placed = place_synced(*f.work, *f.spec);
    if (placed) folders.insert(placed->has_parent_path() ? placed->parent_path() : stdfs::path("."));
    f.settled->reported = (*f.settle)(std::move(placed));
  }
  sync_folders(folders);
  for (std::size_t j = 0; j < jobs.size(); ++j)
    if (jobs[j].then) jobs[j].then(std::move(settled[j]));
}

void DeliveryQueue::run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    changed_.wait(l, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // A group: what has been handed over meanwhile, up to a bound of files.
    std::vector<Job> group;
    std::size_t files = 0, taken = 0;
    while (taken < queue_.size() && (group.empty() || files + queue_[taken].handoff.pending_.size() <= kMaxGroup)) {
      files += queue_[taken].handoff.pending_.size();
      group.push_back(std::move(queue_[taken++]));
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    l.unlock();
    settle_group(group);
    l.lock();
  }
}

void DeliveryQueue::finish() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    changed_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

}  // namespace qv
