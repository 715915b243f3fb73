#include "core/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

namespace qv {

namespace {

// One mutex per path, for the life of the process.
std::mutex& mutex_of(const fs::path& path) {
  static auto* guard = new std::mutex;
  static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> lock(*guard);
  auto& slot = (*mutexes)[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

UserFile::Lock::Lock(const fs::path& path) : local_(mutex_of(path)), file_(std::make_unique<FileLock>(path)) {}

UserFile UserFile::in_home(std::string_view name) { return UserFile(home_dir_or_dot() / std::string(name)); }

UserFile::UserFile(fs::path path) : path_(std::move(path)) {}

UserFile::Lock UserFile::lock() const { return Lock(path_); }

std::optional<std::string> UserFile::read() const { return read_file(path_); }

Result<std::string> UserFile::read_bytes() const { return read_file_bytes(path_); }

Status UserFile::write(std::string_view data, bool sync) const {
  AtomicWriteOptions options;
  options.mode = kUserFileMode;
  options.force_mode = true;
  options.sync = sync;
  options.follow_link = true;
  return atomic_write(path_, data, options);
}

Result<bool> UserFile::write_with(const std::function<Result<bool>(int fd)>& fill) const {
  AtomicWriteOptions options;
  options.mode = kUserFileMode;
  options.force_mode = true;
  options.follow_link = true;
  return atomic_write_with(path_, options, fill);
}

Status UserFile::remove() const {
  // Through a link (a dotfile manager's), the content lies in the target: it goes first, so
  // a failure leaves the link that shows where the content still is.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path_, ec))) {
    const fs::path target = fs::canonical(path_, ec);  // none for a dangling link
    if (!ec && ::unlink(target.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      // A folder that cannot be written may still hold a file that can: emptied, the secret is gone.
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return make_error(os_error_text(e));
      ::close(fd);
    }
  }
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return make_error(os_error_text(errno));
  return {};
}

Result<bool> UserFile::create_if_absent(std::string_view data) const {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  const fs::path work = dir / work_file_name(path_.filename().string(), "", ++counter);
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kUserFileMode);
  if (fd < 0) return make_error(os_error_text(errno));
  Status st = ::fchmod(fd, kUserFileMode) == 0 ? write_all(fd, data) : make_error(os_error_text(errno));
  if (st && ::fsync(fd) != 0) st = make_error(os_error_text(errno));
  if (::close(fd) != 0 && st) st = make_error(os_error_text(errno));
  Result<bool> out = false;
  if (!st) out = st.failure();
  else if (::link(work.c_str(), path_.c_str()) == 0) out = true;
  else if (errno != EEXIST) out = make_error(os_error_text(errno));
  ::unlink(work.c_str());
  return out;
}

Result<int> UserFile::open_for_update(const Lock&, bool append) const {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
  const int fd = ::open(path_.c_str(), flags, kUserFileMode);
  if (fd < 0) return make_error(os_error_text(errno));
  // A file made by an older version, or under a loose umask.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kUserFileMode &&
      ::fchmod(fd, kUserFileMode) != 0) {
    const int e = errno;
    ::close(fd);
    return make_error(os_error_text(e));
  }
  return fd;
}

}  // namespace qv
