#pragma once
// The one way the program keeps a per-user file: where it lies (the home
// folder), how it is locked (a process-wide mutex of its path, then an flock
// on "<path>.lock", because the desktop program and the tool server may run at
// once), how it is replaced (a work file beside it, renamed into place) and its
// mode: 0600 whatever the umask, since most of them name the user's files or
// hold secrets. Replacing or appending also makes an older, wider file 0600.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/result.h"

namespace qv {

inline constexpr unsigned kUserFileMode = 0600;

class UserFile {
 public:
  // Both locks, in that order, for a read-modify-write; not re-entrant.
  class Lock {
   public:
    Lock(Lock&&) = default;
    bool file_locked() const { return file_->held(); }

   private:
    friend class UserFile;
    explicit Lock(const fs::path& path);
    std::unique_lock<std::mutex> local_;
    std::unique_ptr<FileLock> file_;
  };

  // `name` directly in home_dir_or_dot(), e.g. ".quorvane-history.json".
  static UserFile in_home(std::string_view name);
  // A per-user file at a path of the caller's (a test's home, a file beside another).
  explicit UserFile(fs::path path);

  const fs::path& path() const { return path_; }

  Lock lock() const;

  // The whole content; none when missing or unreadable.
  std::optional<std::string> read() const;
  // The same with the system's reason.
  Result<std::string> read_bytes() const;

  // Replaces the whole content (a link in its place stays and its target is
  // written). A failure leaves the old content. Whole replacements need no
  // lock; a read-modify-write holds lock() around its read and this.
  Status write(std::string_view data, bool sync = true) const;
  // The same for content streamed by `fill` into the work file (see atomic_write_with): false
  // from `fill` keeps the old content. Answers whether the file was replaced.
  Result<bool> write_with(const std::function<Result<bool>(int fd)>& fill) const;
  // Deletes the file; a missing file is no failure. A link in its place goes
  // with the file it leads to, so no content is left behind where it was written.
  Status remove() const;
  // Puts `data` in place only when no file is there yet, complete or not at all
  // (a written work file is linked into place). Answers false when one was there.
  Result<bool> create_if_absent(std::string_view data) const;
  // Opens the file for reading and writing (O_APPEND when `append`), creating
  // it 0600; the caller holds lock() and closes the descriptor.
  Result<int> open_for_update(const Lock& held, bool append) const;

 private:
  fs::path path_;
};

}  // namespace qv
