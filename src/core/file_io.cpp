// Reading, writing and replacing files, and the locks and descriptors that go with them.
#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/huge_pages.h"
#include "core/work_files.h"

namespace qv {

// A `limit` of 0 means no limit. `complete`, when given, is written only on success and tells
// whether the bytes reach the end of the file.
Result<std::string> read_file_bytes(const fs::path& path, std::size_t limit, bool* complete) {
  // Non-blocking, so a FIFO without a writer cannot hold the open; only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return make_error(os_error_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return make_error(e == EISDIR ? os_error_text(e) : std::string("Not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // The size is only a hint for the reservation; the loop below reads to the end or the limit,
    // so a file that grows or reports size 0 is still read.
    data.reserve(limit ? std::min(limit, size) : size);
    advise_huge_pages(data.data(), data.capacity());
  }
  char buf[64 * 1024];
  bool at_end = false;
  while (!limit || data.size() < limit) {
    // With a limit of 100000 the first read asks for at most 65536 bytes; if that is filled, the
    // next asks for 34464.
    const std::size_t want = limit ? std::min(sizeof buf, limit - data.size()) : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      return make_error(os_error_text(e));
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (limit && !at_end) {
    // Exactly `limit` bytes read: it is complete only if nothing follows.
    char probe;
    ssize_t n;
    // With a limit of 10, a 10-byte file answers 0 here and is complete; an 11-byte one yields a
    // byte and is not. A failed probe also counts as incomplete, but the bytes are still returned.
    do n = ::read(fd, &probe, 1);
    while (n < 0 && errno == EINTR);
    at_end = n == 0;
  }
  ::close(fd);
  if (complete) *complete = !limit || at_end;
  return data;
}

// For callers that don't need the reason: every failure becomes an empty optional, while an empty
// file is an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Reads from offset 0 with pread(), so the descriptor's own position neither matters nor moves.
// The caller keeps the descriptor.
Result<std::string> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("Not a regular file");
  std::string data;
  if (st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
    advise_huge_pages(data.data(), data.capacity());
  }
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

namespace {
constexpr std::size_t kEndBytes = 4096;

// A digest of the first and last kEndBytes of a regular file (the whole of a smaller one); none
// when they cannot be read. Compared within one process only.
std::optional<std::uint64_t> ends_digest(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Size 10000 gives 8192 bytes, from offsets 0 and 5904; size 5000 gives 4096 from 0 and 904 from
  // 4096, without overlap; size 3000 has no tail.
  std::string bytes(std::min(size, 2 * kEndBytes), '\0');
  auto read_at = [&](char* to, std::size_t n, off_t at) {
    for (std::size_t done = 0; done < n;) {
      const ssize_t r = ::pread(fd, to + done, n - done, at + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      // The end of the file before `n` bytes means it shrank since its size was taken: no digest
      // then.
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  };
  const std::size_t head = std::min(size, kEndBytes), tail = bytes.size() - head;
  if (!read_at(bytes.data(), head, 0) || !read_at(bytes.data() + head, tail, static_cast<off_t>(size - tail)))
    return std::nullopt;
  return std::hash<std::string_view>()(bytes);
}

// Leaves `ends` to the callers, since the digest needs an open descriptor.
FileIdentity identity_from(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_s = st.st_mtim.tv_sec;
  id.mtime_ns = st.st_mtim.tv_nsec;
  id.links = st.st_nlink;
  id.mode = st.st_mode;
  return id;
}
}  // namespace

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  FileIdentity id = identity_from(st);
  id.ends = ends_digest(fd, st);
  return id;
}

// stat() follows links, so this is the identity of the file a link leads to.
std::optional<FileIdentity> identity_of_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id = identity_from(st);
  // Opened only to read its ends: a FIFO or a device is never waited on.
  if (S_ISREG(st.st_mode)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    // The path may have been replaced between stat() and open(). The digest is taken only from the
    // same device and inode; otherwise the identity goes without one.
    if (fd.ok() && ::fstat(fd.get(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      id.ends = ends_digest(fd.get(), now);
  }
  return id;
}

// write() may accept only part of the data, so the rest is offered again until none is left. After
// an error, what was written before it stays.
Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return {};
}

// Copies from the current position of `from` to its end, at the current position of `to`; neither
// descriptor is closed or rewound.
Status copy_bytes(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) return {};
    if (auto st = write_all(to, std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
  }
}

static int (*g_rename)(const char*, const char*) = ::rename;
void set_rename_for_tests(int (*fn)(const char*, const char*)) { g_rename = fn ? fn : ::rename; }

namespace {

// Where a write to `path` lands: the final target of a chain of symbolic links.
fs::path link_target(const fs::path& path) {
  fs::path p = path;
  // The bound ends a cycle of links.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    // A relative target counts from the link's own folder: /etc/a pointing to ../b becomes
    // /etc/../b. A dangling link yields its missing target, which the write then creates.
    p = next.is_absolute() ? next : (p.has_parent_path() ? p.parent_path() : fs::path(".")) / next;
  }
  return p;
}

}  // namespace

// Writes a work file beside the target and renames it into place, so readers see the old content
// or the new, not a mixture. `fill` answers true to replace the target, or false to leave it as it
// is; that false is also the result. The descriptor is closed here, so `fill` must not close it.
Result<bool> atomic_write_with(const fs::path& requested, const AtomicWriteOptions& options,
                               const std::function<Result<bool>(int fd)>& fill) {
  static std::atomic<unsigned> counter{0};
  const fs::path path = options.follow_link ? link_target(requested) : requested;
  // The same folder as the target, because rename() cannot cross file systems.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string base = path.filename().string();
  int fd = -1;
  fs::path work;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    work = dir / work_file_name(base, "", ++counter, name_limit(dir));
    // O_EXCL refuses a name already in use, and the loop moves on to the next; any other error
    // ends it at once.
    fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return make_error(os_error_text(errno));
  }
  if (fd < 0) return make_error(os_error_text(EEXIST));
  if (options.force_mode) {
    // The mode given to open() is cut by the umask, fchmod()'s is not: 0666 under umask 022 opens
    // as 0644 and becomes 0666 here. A failure ends the write in this branch only.
    if (::fchmod(fd, options.mode) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(work.c_str());
      return make_error(os_error_text(e));
    }
  } else if (options.keep_mode) {
    // Keep the permissions of an existing file (a 0600 file stays 0600).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    else ::fchmod(fd, options.mode);
  }
  Result<bool> filled = fill(fd);
  Status st = filled ? Status{} : filled.failure();
  const bool keep = filled && *filled;
  // Before the rename, so that the new name is not given to content that has yet to reach the
  // disk.
  if (st && keep && options.sync && ::fsync(fd) != 0) st = make_error(os_error_text(errno));
  // Closed on every path. Its error counts too, as some file systems report a failed write only at
  // close.
  if (::close(fd) != 0 && st && keep) st = make_error(os_error_text(errno));
  if (st && keep && g_rename(work.c_str(), path.c_str()) != 0) st = make_error(os_error_text(errno));
  // After a failed rename the work file is still there as well, so it is removed in that case too.
  if (!st || !keep) ::unlink(work.c_str());
  if (!st) return st.failure();
  return keep;
}

Status atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  auto done = atomic_write_with(path, options, [data](int fd) -> Result<bool> {
    if (Status st = write_all(fd, data); !st) return st.failure();
    return true;
  });
  if (!done) return done.failure();
  return {};
}

Status atomic_write(const fs::path& path, std::string_view data, unsigned mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return atomic_write(path, data, options);
}

// The lock lives in a separate ".lock" file: one taken on the guarded file would stay with the old
// inode once a rename replaces it. The constructor waits until the lock is granted; on failure
// `fd_` is -1 and nothing is held.
FileLock::FileLock(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // Private like the file it guards, whatever the umask or an older version left.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) (void)::fchmod(fd_, 0600);
  // Each FileLock opens its own description, so two in one process exclude each other too, and a
  // thread taking the same path twice would wait on itself.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

// The lock file stays on disk: if it were removed, a waiter could hold the old inode while a
// newcomer locks a fresh one.
FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv
