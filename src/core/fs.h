#pragma once
// Per-user files and the file conventions every subsystem shares.
#include <cstdint>
#include <filesystem>
#include <functional>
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
// A private folder (mkdtemp, 0700) inside the temp folder, made once per process and
// named "qv-{pid}-XXXXXX". Making it removes the folders of that prefix whose process is
// gone; it is removed again at exit (or by remove_private_temp_dir).
Result<fs::path> private_temp_dir();
// Removes the private folder with what is left in it (a later call makes a new one).
void remove_private_temp_dir();
// A per-user file in the home folder, e.g. user_file(".quorvane-history.json").
fs::path user_file(const std::string& name);

// The file's bytes, or the system's error text. With a `limit`, at most that many are read, and
// `complete` tells whether the file ended there. Only regular files are read (links are
// followed): a FIFO, a device or a folder is refused without blocking.
Result<std::string> read_file_bytes(const fs::path& path, std::size_t limit = 0, bool* complete = nullptr);
// The same without the reason: none when missing or unreadable.
std::optional<std::string> read_file(const fs::path& path);

// The whole of an open regular file from its first byte, whatever its offset (pread), so every
// reader of one descriptor sees the same file.
Result<std::string> read_open_file(int fd);

// One version of one file's content: which file it is (device, inode), its size and modification
// time to the nanosecond, and a digest of its first and last 4 KiB. A rewrite, an append or
// another file renamed over the name changes it; a change of its attributes alone (its mode,
// owner, extended attributes or access time, which move the change time) does not. The ends
// tell a rewrite of the same size within one tick of the modification time.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0;
  std::optional<std::uint64_t> ends;  // none when the file could not be read
  // Besides the identity: what a replacement must keep or refuse.
  std::uint64_t links = 0;
  unsigned mode = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_s == o.mtime_s && mtime_ns == o.mtime_ns &&
           (!ends || !o.ends || *ends == *o.ends);
  }
};
// Of an open file; none when fstat fails.
std::optional<FileIdentity> identity_of_fd(int fd);
// Of the file a path names now (links followed); none when it is gone or its status unreadable.
std::optional<FileIdentity> identity_of_path(const fs::path& path);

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
  // A symbolic link at `path` stays and its target is written instead of it.
  bool follow_link = false;
  // The file gets exactly `mode`, whatever the old file had and whatever the umask (wins over keep_mode).
  bool force_mode = false;
};

// Writes `data` to a work file beside `path` and renames it into place.
// A failure leaves the old content untouched and no work file behind.
Status atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options);
// The same, synced; `mode` applies to a new file (0600 for secrets).
Status atomic_write(const fs::path& path, std::string_view data, unsigned mode = 0644);
// The same for content too large to hold: `fill` writes it to the work file's descriptor and
// answers false to keep the old file after all (the work file is removed; no error).
// Answers whether the file was replaced.
Result<bool> atomic_write_with(const fs::path& path, const AtomicWriteOptions& options,
                               const std::function<Result<bool>(int fd)>& fill);

// Work files: ".{stem}.qv-tmp-{pid}-{ms}[-{seq}].{ext}" beside their target, so a name
// tells which process owns it. atomic_write and every engine output use this pattern.
// When that name would pass `name_max` bytes, the stem gives way to a hash of it:
// ".{16 hex digits}.qv-tmp-{pid}-{ms}[-{seq}].{ext}", still hidden and of the same pattern.
std::string work_file_name(std::string_view stem, std::string_view ext, unsigned seq = 0, std::size_t name_max = 255);
// The longest file name `folder` takes (255 when the file system does not say).
std::size_t name_limit(const fs::path& folder);
// What a work-file name tells: the process that made it and when (milliseconds since the epoch).
struct WorkFileName {
  long pid = 0;
  long long ms = 0;
};
// The parts of a work-file name, long or short form, read strictly (digits where the pattern has
// them, nothing after the extension); none for any other name.
std::optional<WorkFileName> parse_work_file_name(std::string_view file_name);
// The owning process of a work-file name; none for any other name.
std::optional<long> work_file_owner(std::string_view file_name);
inline bool is_work_file_name(std::string_view file_name) { return parse_work_file_name(file_name).has_value(); }
// True when no process of that id exists any more (a zombie counts as gone).
bool process_is_gone(long pid);
// When the process of that id started (milliseconds since the epoch); none when it cannot be read.
std::optional<long long> process_start_ms(long pid);
// Whether the process that made the work file is gone. Process ids are reused, so a process of
// that id that started after the file was made is another one, and so is this process itself
// when the file is older than it.
bool work_file_is_stale(const WorkFileName& name);
// Removes the regular work files in `folder` whose owning process is gone; answers how many.
// `left`, when given, is set to the number of work files that stay (of running processes).
std::size_t remove_stale_work_files(const fs::path& folder, std::size_t* left = nullptr);

// The text of a path argument that holds a NUL byte (which would cut the path short).
inline constexpr const char* kNulInPathText = "the path contains a NUL character";
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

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

// Owns a file descriptor: closed on every way out unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Milliseconds since the Unix epoch.
long long now_ms();

// The last real component of a path as text ("" for "/", "." or a path ending in "..").
std::string last_component(const std::string& path);

}  // namespace qv
