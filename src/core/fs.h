#pragma once
// Per-user files and the file conventions every subsystem shares.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

namespace fs = std::filesystem;

// "<message> (os error N)" for an errno value.
std::string os_error_text(int err);
// The same for a std::error_code from the filesystem library.
std::string os_error_text(const std::error_code& ec);

// $HOME, else the password database's home, else ".".
fs::path home_dir_or_dot();
// The user's documents folder (XDG), else the home folder.
fs::path documents_dir();
// $TMPDIR or /tmp.
fs::path temp_dir();
// A private folder (mkdtemp, 0700) inside the temp folder, made once per process.
Result<fs::path> private_temp_dir();
// A per-user file in the home folder, e.g. user_file(".quorvane-history.json").
fs::path user_file(const std::string& name);

// The file's bytes, or the system's error text. With a `limit`, at most that many are read, and
// `complete` tells whether the file ended there.
Result<std::string> read_file_bytes(const fs::path& path, std::size_t limit = 0, bool* complete = nullptr);
// The same without the reason: none when missing or unreadable.
std::optional<std::string> read_file(const fs::path& path);

// All of `data` to an open file (EINTR retried), or the system's error text.
Status write_all(int fd, std::string_view data);
// Everything left in `from` appended to `to` (both open file descriptors).
Status copy_bytes(int from, int to);

struct AtomicWriteOptions {
  unsigned mode = 0644;
  // An existing file keeps its permission bits and a new one gets exactly `mode`; when false the
  // process umask applies to `mode`, whatever the old file had.
  bool keep_mode = true;
  bool sync = true;  // fsync the work file before the rename
};

// Writes `data` to a work file beside `path` and renames it into place.
// A failure leaves the old content untouched and no work file behind.
Status atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options);
// The same, synced; `mode` applies to a new file (0600 for secrets).
Status atomic_write(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Test seam: the rename step of atomic_write (null restores the real one).
void set_rename_for_tests(int (*fn)(const char*, const char*));

// Holds an flock on "<path>.lock" for the lifetime of the object (blocking).
// Paired with an in-process mutex by the caller for read-modify-write of shared files.
class FileLock {
 public:
  explicit FileLock(const fs::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether `path` is `base` or lies below it, compared component by component after
// lexical normalisation (a trailing separator does not count).
bool is_within_path(const fs::path& path, const fs::path& base);

// Appends code point `cp` (at most 0x10FFFF) as UTF-8.
void append_utf8(std::string& out, unsigned cp);
// Lower-cased UTF-8 text (ASCII and Latin/Greek/Cyrillic letters).
std::string to_lower_utf8(const std::string& s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(const std::string& s);
bool is_valid_utf8(const std::string& s);

// Milliseconds since the Unix epoch.
long long now_ms();

}  // namespace qv
