/*
 * Turns the kernel's inotify events for a folder tree into events and errors handed to one sink.
 * create() opens the descriptors and starts the reader thread; watch() then registers the root and
 * walks what lies below it. The reader polls, reads a batch and passes each event to handle(),
 * which finds the folder by its watch descriptor, delivers the event and keeps the table of
 * watches in step with folders created, moved or gone. That table is shared with callers' threads
 * under a mutex; the list of half-seen moves is not.
 */
#include "core/dir_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/fs.h"

namespace qv {

namespace {

// IN_IGNORED, IN_Q_OVERFLOW and IN_UNMOUNT are not asked for here: the kernel sends them
// unrequested, and handle() expects them.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// How long the first half of a folder's move waits for its second half when no
// other event comes first.
constexpr auto kMovePairWait = std::chrono::milliseconds(50);

// Atomic because the reader thread loads it while another thread may set it; null means the real
// call.
std::atomic<InotifyAddWatchFn> g_add_watch{nullptr};

int add_inotify_watch(int fd, const char* path, std::uint32_t mask) {
  if (InotifyAddWatchFn fn = g_add_watch.load()) return fn(fd, path, mask);
  return ::inotify_add_watch(fd, path, mask);
}

// Swaps the leading `from` of `p` for `to`, component by component: /a/b/c from /a/b to /a/x gives
// /a/x/c. `p` must be `from` or lie below it, since the skip does not check for the end of `p`.
fs::path rebased(const fs::path& p, const fs::path& from, const fs::path& to) {
  fs::path out = to;
  auto i = p.begin();
  for (auto f = from.begin(); f != from.end(); ++f) ++i;
  for (; i != p.end(); ++i) out /= *i;
  return out;
}

}  // namespace

std::string FsWatchError::describe() const {
  std::string out = kind + ": " + message + " about [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out.append("\"").append(sanitize_utf8(paths[i].string())).append("\"");
  }
  return out + "]";
}

struct DirWatcher::Impl {
  struct Watched {
    fs::path path;
    bool recursive = false;
  };
  // A folder that left its old name. Its watches stay in the table until the other half renames
  // them or settle_pending() drops them.
  struct PendingMove {
    std::uint32_t cookie = 0;
    fs::path from;
    std::chrono::steady_clock::time_point at;
  };

  // Both descriptors are -1 until opened, so the destructor also works on an Impl that create()
  // gave up halfway.
  int ifd = -1;
  int stop_fd = -1;
  FsWatchSink sink;
  mutable std::mutex mu;  // guards `watched` and `gaps`: watch() runs beside the reader thread
  // Keyed by watch descriptor; the path is the last one known, kept current by rename_subtree().
  std::unordered_map<int, Watched> watched;
  Gaps gaps;
  bool started = false;              // the first walk is done: a refusal from here on is news
  std::vector<PendingMove> pending;  // reader thread only
  std::thread reader;

  ~Impl() {
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      ssize_t n = ::write(stop_fd, &one, sizeof one);
      (void)n;  // an eventfd write cannot fall short; the thread also ends on a closed descriptor
    }
    // The reader uses both descriptors and the sink, so it must have ended before they are closed
    // and released.
    if (reader.joinable()) reader.join();
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
    sink = nullptr;
  }

  void deliver(FsWatchResult r) {
    if (sink) sink(std::move(r));
  }
  void deliver_event(FsEventKind kind, FsEventDetail detail, fs::path path, bool is_dir) {
    FsEvent e;
    e.kind = kind;
    e.detail = detail;
    e.paths.push_back(std::move(path));
    e.is_dir = is_dir;
    deliver(std::move(e));
  }

  // One folder's watch; an error text when the system refuses it.
  Result<int> add_watch(const fs::path& path, bool root, bool recursive) {
    // The root may be a file or a link. Below it the kernel must refuse anything but a real
    // folder, in case the entry was replaced after it was seen.
    std::uint32_t mask = kEvents | (root ? 0u : (IN_ONLYDIR | IN_DONT_FOLLOW));
    int wd = add_inotify_watch(ifd, path.c_str(), mask);
    if (wd < 0) {
      // Saved first, because note_gap() may change errno.
      const int err = errno;
      if (!root) note_gap(path, err);
      return make_error(os_error_text(err));
    }
    std::lock_guard<std::mutex> l(mu);
    // inotify answers the same descriptor for an inode it already watches, so a second add
    // overwrites the entry with the newer path.
    watched[wd] = Watched{path, recursive};
    return wd;
  }

  // A folder below the root that is not watched; after the first walk, the limit's refusal is told.
  void note_gap(const fs::path& path, int err) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> l(mu);
      gaps.folders += 1;
      gaps.last_error = err;
      tell = started && (err == ENOSPC || err == ENOMEM);
    }
    // Delivered after the lock is released: a sink that calls gaps() or watched_folders() would
    // otherwise deadlock on `mu`.
    if (tell) deliver(FsWatchError{kWatchLimitErrorKind, watch_limit_text(), {path}});
  }

  // Watches every folder below `dir` (links are not followed); with `report`, what
  // is found is delivered as created, since no event will ever tell of it.
  void add_subtree(const fs::path& dir, bool report) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const fs::path p = it->path();
      std::error_code se;
      // is_directory() follows links, so links are excluded explicitly; a link to a folder is
      // reported as a plain entry and not entered.
      const bool is_dir = it->is_directory(se) && !it->is_symlink(se);
      if (is_dir) {
        if (report) deliver_event(FsEventKind::Created, FsEventDetail::None, p, true);
        // A folder that cannot be watched is still walked: what it holds is counted, and reported.
        (void)add_watch(p, false, true);
        // Listed after its watch is requested: with the watch in place, an entry made meanwhile
        // may be told twice, by scan and by event, but is not lost between the two.
        add_subtree(p, report);
      } else if (report) {
        deliver_event(FsEventKind::Created, FsEventDetail::None, p, false);
      }
    }
  }

  // Forgets the watches of `dir` and everything below it.
  void drop_subtree(const fs::path& dir) {
    std::vector<int> gone;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto it = watched.begin(); it != watched.end();) {
        if (is_within_path(it->second.path, dir)) {
          gone.push_back(it->first);
          it = watched.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The table entries are already gone, so events still queued for these descriptors, and the
    // IN_IGNORED each removal causes, are skipped by handle().
    for (int wd : gone) ::inotify_rm_watch(ifd, wd);
  }

  // A watch follows the inode, not the name, so after a move inside the tree only the stored paths
  // change.
  void rename_subtree(const fs::path& from, const fs::path& to) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& [wd, w] : watched)
      if (is_within_path(w.path, from)) w.path = rebased(w.path, from, to);
  }

  // Moves whose second half never came left the tree.
  void settle_pending(bool all) {
    // With `all` every waiting move is given up; otherwise only those at least 50 ms old: one
    // noted at 0 ms survives a check at 30 ms and is dropped by one at 50 ms.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (all || now - it->at >= kMovePairWait) {
        drop_subtree(it->from);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Runs on the reader thread, one event at a time in kernel order; the pairing of moves relies on
  // that order.
  void handle(const inotify_event& ev) {
    // The two halves of a move come one after the other: any other event ends the wait.
    if (!pending.empty()) {
      const bool second_half =
          (ev.mask & IN_MOVED_TO) &&
          std::any_of(pending.begin(), pending.end(), [&](const auto& m) { return m.cookie == ev.cookie; });
      if (!second_half) settle_pending(true);
    }
    // An overflow belongs to no watch descriptor, so it must be dealt with before the lookup. One
    // watched path, whichever the table yields first, is named in the error.
    if (ev.mask & IN_Q_OVERFLOW) {
      FsWatchError err{"Queue overflow", "file-system events were lost", {}};
      {
        std::lock_guard<std::mutex> l(mu);
        for (auto& [wd, w] : watched)
          if (err.paths.empty()) err.paths.push_back(w.path);
      }
      deliver(std::move(err));
      return;
    }
    // Copied, because the lock is released before the sink is called and the table may change
    // meanwhile.
    Watched w;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = watched.find(ev.wd);
      if (it == watched.end()) return;
      w = it->second;
      // The kernel's last word on a descriptor: the watch is gone, and so is its entry.
      if (ev.mask & IN_IGNORED) {
        watched.erase(it);
        return;
      }
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    // A name comes only with events about an entry inside the watched folder; without one, the
    // event is about the watched path itself.
    const fs::path path = ev.len > 0 && ev.name[0] ? w.path / ev.name : w.path;

    if (ev.mask & IN_CREATE) {
      deliver_event(FsEventKind::Created, FsEventDetail::None, path, is_dir);
      // The watch comes before the scan. After `mkdir -p a/b`, b may exist before a is watched, so
      // no event tells of it and only the scan finds it.
      if (is_dir && w.recursive && add_watch(path, false, true).ok()) add_subtree(path, true);
    }
    if (ev.mask & IN_MODIFY) deliver_event(FsEventKind::Modified, FsEventDetail::Data, path, is_dir);
    if (ev.mask & IN_ATTRIB) deliver_event(FsEventKind::Modified, FsEventDetail::Metadata, path, is_dir);
    if (ev.mask & IN_CLOSE_WRITE) deliver_event(FsEventKind::Accessed, FsEventDetail::CloseWrite, path, is_dir);
    if (ev.mask & IN_MOVED_FROM) {
      deliver_event(FsEventKind::Modified, FsEventDetail::Name, path, is_dir);
      // The watches are kept for now: the folder may reappear elsewhere in the tree under the same
      // cookie.
      if (is_dir && w.recursive) pending.push_back({ev.cookie, path, std::chrono::steady_clock::now()});
    }
    if (ev.mask & IN_MOVED_TO) {
      deliver_event(FsEventKind::Modified, FsEventDetail::Name, path, is_dir);
      if (is_dir && w.recursive) {
        bool paired = false;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
          if (it->cookie != ev.cookie) continue;
          rename_subtree(it->from, path);
          pending.erase(it);
          paired = true;
          break;
        }
        // A folder moved in from outside: watch it and tell what it holds.
        if (!paired && add_watch(path, false, true).ok()) add_subtree(path, true);
      }
    }
    if (ev.mask & IN_DELETE) deliver_event(FsEventKind::Removed, FsEventDetail::None, path, is_dir);
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // Only the root's own end is news: a sub-folder's shows in its parent's events.
      bool root = false;
      {
        std::lock_guard<std::mutex> l(mu);
        // A path counts as the root when its parent is not watched: with /r and /r/a in the table,
        // /r/a has its parent there and /r does not.
        root = !w.path.has_parent_path() || std::none_of(watched.begin(), watched.end(), [&](const auto& kv) {
          return kv.second.path == w.path.parent_path();
        });
      }
      if (root) {
        FsEvent e;
        e.kind = (ev.mask & IN_DELETE_SELF) ? FsEventKind::Removed : FsEventKind::Other;
        e.paths.push_back(w.path);
        e.is_dir = true;
        e.root_end = (ev.mask & IN_DELETE_SELF) ? FsRootEnd::Deleted
                     : (ev.mask & IN_UNMOUNT)   ? FsRootEnd::Unmounted
                                                : FsRootEnd::Moved;
        deliver(std::move(e));
      }
    }
  }

  // Each round waits, drains the descriptor, then settles overdue moves. It ends on the stop
  // signal or on a poll failure other than an interruption.
  void run() {
    pthread_setname_np(pthread_self(), "qv-fs-watch");
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      // Blocks without limit unless half a move is waiting; then it wakes after 50 ms of silence
      // to give that move up.
      const int timeout = pending.empty() ? -1 : static_cast<int>(kMovePairWait.count());
      int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        deliver(FsWatchError{"Io", os_error_text(errno), {}});
        return;
      }
      // Tested before the events, so a stop wins and whatever is still queued goes undelivered.
      if (fds[1].revents) return;
      if (r == 0) {
        settle_pending(true);
        continue;
      }
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        continue;
      }
      // The descriptor is non-blocking: reading goes on until EAGAIN says the queue is empty.
      for (;;) {
        ssize_t n = ::read(ifd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) deliver(FsWatchError{"Io", os_error_text(errno), {}});
          break;
        }
        if (n == 0) break;
        for (char* p = buf; p < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(p);
          handle(*ev);
          // Records vary in length: a 16-byte header followed by `len` bytes of padded name, so a
          // `len` of 16 advances by 32.
          p += sizeof(inotify_event) + ev->len;
        }
      }
      settle_pending(false);
    }
  }
};

DirWatcher::DirWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirWatcher::~DirWatcher() = default;

Result<std::unique_ptr<DirWatcher>> DirWatcher::create(FsWatchSink sink) {
  auto impl = std::make_unique<Impl>();
  impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) return make_error(FsWatchError{"Io", os_error_text(errno), {}}.describe());
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return make_error(FsWatchError{"Io", os_error_text(errno), {}}.describe());
  // Set before the thread starts, since the reader uses it without a lock.
  impl->sink = std::move(sink);
  // Stays valid after the unique_ptr is moved: only the ownership changes hands, not the object's
  // address.
  Impl* raw = impl.get();
  try {
    impl->reader = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) { return make_error(FsWatchError{"Io", e.what(), {}}.describe()); }
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(impl)));
}

Result<void> DirWatcher::watch(const fs::path& root, bool recursive) {
  auto wd = impl_->add_watch(root, true, recursive);
  if (!wd.ok()) return make_error(FsWatchError{"Io", wd.error(), {root}}.describe(), wd.failure());
  std::error_code ec;
  // Nothing is reported for what already exists; only later changes are news.
  if (recursive && fs::is_directory(root, ec)) impl_->add_subtree(root, false);
  std::lock_guard<std::mutex> l(impl_->mu);
  // Set only after the walk, so refusals during the first one are counted in gaps() but not
  // delivered.
  impl_->started = true;
  return {};
}

DirWatcher::Gaps DirWatcher::gaps() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->gaps;
}

std::size_t DirWatcher::watched_folders() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->watched.size();
}

std::string watch_limit_text() {
  std::string limit;
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  in >> limit;
  return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches = " +
         (limit.empty() ? std::string("unknown") : limit) + ")";
}

void set_inotify_add_watch_for_tests(InotifyAddWatchFn fn) { g_add_watch = fn; }

}  // namespace qv
