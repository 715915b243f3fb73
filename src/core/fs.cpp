#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/huge_pages.h"
#include "core/work_files.h"

namespace qv {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

fs::path home_dir_or_dot() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return fs::path(".");
}

fs::path documents_dir() {
  fs::path home = home_dir_or_dot();
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d) return fs::path(d);
  // user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents"
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  fs::path dirs = (cfg && *cfg) ? fs::path(cfg) / "user-dirs.dirs" : home / ".config" / "user-dirs.dirs";
  if (auto text = read_file(dirs)) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DOCUMENTS_DIR=";
      if (!line.starts_with(key)) continue;
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.starts_with("$HOME")) v = home.string() + v.substr(5);
      if (!v.empty()) return fs::path(v);
    }
  }
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::path("/tmp");
}

namespace {

std::mutex& private_dir_mutex() {
  static std::mutex mu;
  return mu;
}
std::optional<fs::path>& private_dir() {
  static std::optional<fs::path> made;
  return made;
}

// "qv-{pid}-XXXXXX" folders of this user whose process is gone: left by a killed run.
void remove_stale_private_dirs(const fs::path& base) {
  std::error_code ec;
  fs::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("qv-")) continue;
    const size_t dash = name.find('-', 3);
    if (dash == std::string::npos || dash == 3 || name.size() - dash - 1 != 6) continue;
    long pid = 0;
    bool digits = true;
    for (size_t i = 3; i < dash && digits; ++i) {
      digits = name[i] >= '0' && name[i] <= '9';
      pid = pid * 10 + (name[i] - '0');
      if (pid > 1L << 30) digits = false;
    }
    if (!digits || pid == static_cast<long>(getpid()) || !process_is_gone(pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code re;
    fs::remove_all(it->path(), re);
  }
}

void remove_private_dir_at_exit() { remove_private_temp_dir(); }

}  // namespace

Result<fs::path> private_temp_dir() {
  std::lock_guard<std::mutex> lock(private_dir_mutex());
  std::optional<fs::path>& made = private_dir();
  std::error_code ec;
  if (made && fs::is_directory(*made, ec)) return *made;
  const fs::path base = temp_dir();
  remove_stale_private_dirs(base);
  std::string tmpl = (base / ("qv-" + std::to_string(getpid()) + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return make_error(os_error_text(errno));
  static const bool registered = std::atexit(remove_private_dir_at_exit) == 0;
  (void)registered;
  made = fs::path(buf.data());
  return *made;
}

void remove_private_temp_dir() {
  std::lock_guard<std::mutex> lock(private_dir_mutex());
  std::optional<fs::path>& made = private_dir();
  if (!made) return;
  std::error_code ec;
  fs::remove_all(*made, ec);
  made.reset();
}

fs::path user_file(const std::string& name) { return home_dir_or_dot() / name; }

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
    data.reserve(limit ? std::min(limit, size) : size);
    advise_huge_pages(data.data(), data.capacity());
  }
  char buf[64 * 1024];
  bool at_end = false;
  while (!limit || data.size() < limit) {
    const std::size_t want = limit ? std::min(sizeof buf, limit - data.size()) : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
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
    do n = ::read(fd, &probe, 1);
    while (n < 0 && errno == EINTR);
    at_end = n == 0;
  }
  ::close(fd);
  if (complete) *complete = !limit || at_end;
  return data;
}

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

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
FileIdentity identity_from(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_s = st.st_mtim.tv_sec;
  id.mtime_ns = st.st_mtim.tv_nsec;
  id.ctime_s = st.st_ctim.tv_sec;
  id.ctime_ns = st.st_ctim.tv_nsec;
  id.links = st.st_nlink;
  id.mode = st.st_mode;
  return id;
}
}  // namespace

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_from(st);
}

std::optional<FileIdentity> identity_of_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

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
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : (p.has_parent_path() ? p.parent_path() : fs::path(".")) / next;
  }
  return p;
}

}  // namespace

std::string work_file_name(std::string_view stem, std::string_view ext, unsigned seq, std::size_t name_max) {
  long long ms = std::max(now_ms(), 0LL);
  std::string tail = ".qv-tmp-" + std::to_string(getpid()) + "-" + std::to_string(ms);
  if (seq) tail += "-" + std::to_string(seq);
  if (!ext.empty()) tail += "." + std::string(ext);
  if (1 + stem.size() + tail.size() <= name_max) return "." + std::string(stem) + tail;
  // A long stem: FNV-1a of it keeps names of different stems apart.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : stem) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "." + std::string(hex) + tail;
}

std::size_t name_limit(const fs::path& folder) {
  const long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

namespace {

// Digits from s[i] on, at most `max` of them; false when there is none.
bool read_digits(std::string_view s, size_t& i, size_t max, long long& value) {
  const size_t first = i;
  value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < max) value = value * 10 + (s[i++] - '0');
  return i > first && (i >= s.size() || s[i] < '0' || s[i] > '9');
}

// Milliseconds since the machine booted (the clock /proc counts process starts on).
std::optional<long long> since_boot_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The fields of /proc/PID/stat after the command name: state first.
std::optional<std::vector<std::string>> proc_stat_fields(long pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// What the wall clock and the clock ticks of a start may differ by: for this process, and for
// another one, whose file may be older than a step of the wall clock since (a reused id shows
// a start long after the file).
constexpr long long kOwnStartSlackMs = 2000;
constexpr long long kOtherStartSlackMs = 60000;

}  // namespace

std::optional<WorkFileName> parse_work_file_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::string_view mark = ".qv-tmp-";
  const size_t at = name.rfind(mark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  size_t i = at + mark.size();
  long long pid = 0, ms = 0, seq = 0;
  if (!read_digits(name, i, 10, pid) || pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  if (i >= name.size() || name[i] != '-') return std::nullopt;
  ++i;
  if (!read_digits(name, i, 19, ms)) return std::nullopt;
  if (i < name.size() && name[i] == '-') {
    ++i;
    if (!read_digits(name, i, 10, seq)) return std::nullopt;
  }
  if (i < name.size()) {
    // ".{ext}": one extension, no further dot.
    if (name[i] != '.') return std::nullopt;
    const std::string_view ext = name.substr(i + 1);
    if (ext.empty() || ext.size() > 32 || ext.find('.') != std::string_view::npos) return std::nullopt;
  }
  return WorkFileName{static_cast<long>(pid), ms};
}

std::optional<long> work_file_owner(std::string_view name) {
  auto parsed = parse_work_file_name(name);
  if (!parsed) return std::nullopt;
  return parsed->pid;
}

bool process_is_gone(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A zombie has ended; only its parent has not read its status yet.
  auto fields = proc_stat_fields(pid);
  return fields && !fields->empty() && ((*fields)[0] == "Z" || (*fields)[0] == "X");
}

std::optional<long long> process_start_ms(long pid) {
  auto fields = proc_stat_fields(pid);
  auto up = since_boot_ms();
  // starttime is field 22 of the file, the 20th after the command name, in clock ticks after boot.
  if (!fields || fields->size() < 20 || !up) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  const long long started = std::strtoll((*fields)[19].c_str(), nullptr, 10) * 1000 / ticks;
  return now_ms() - (*up - started);
}

bool work_file_is_stale(const WorkFileName& name) {
  if (name.pid == static_cast<long>(::getpid())) {
    // Ours, unless it is older than this process: a process of the same id before us made it.
    static const std::optional<long long> own_start = process_start_ms(::getpid());
    return own_start && name.ms + kOwnStartSlackMs < *own_start;
  }
  if (process_is_gone(name.pid)) return true;
  auto started = process_start_ms(name.pid);
  return started && *started > name.ms + kOtherStartSlackMs;
}

std::size_t remove_stale_work_files(const fs::path& folder, std::size_t* left) {
  std::size_t removed = 0, kept = 0;
  DIR* d = ::opendir(folder.c_str());
  if (left) *left = 0;
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    auto parsed = parse_work_file_name(e->d_name);
    if (!parsed) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // One of this process's own under way stays, whatever the clock did meanwhile.
    const bool ours = parsed->pid == static_cast<long>(::getpid()) && is_noted_work_file(folder / e->d_name);
    if (ours || !work_file_is_stale(*parsed)) {
      ++kept;
      continue;
    }
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    else ++kept;
  }
  ::closedir(d);
  if (left) *left = kept;
  return removed;
}

Result<bool> atomic_write_with(const fs::path& requested, const AtomicWriteOptions& options,
                               const std::function<Result<bool>(int fd)>& fill) {
  static std::atomic<unsigned> counter{0};
  const fs::path path = options.follow_link ? link_target(requested) : requested;
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string base = path.filename().string();
  int fd = -1;
  fs::path work;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    work = dir / work_file_name(base, "", ++counter, name_limit(dir));
    fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return make_error(os_error_text(errno));
  }
  if (fd < 0) return make_error(os_error_text(EEXIST));
  if (options.force_mode) {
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
  if (st && keep && options.sync && ::fsync(fd) != 0) st = make_error(os_error_text(errno));
  if (::close(fd) != 0 && st && keep) st = make_error(os_error_text(errno));
  if (st && keep && g_rename(work.c_str(), path.c_str()) != 0) st = make_error(os_error_text(errno));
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

FileLock::FileLock(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // Private like the file it guards, whatever the umask or an older version left.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) (void)::fchmod(fd_, 0600);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

namespace {
fs::path normal_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.empty() && n.filename().empty()) n = n.parent_path();
  return n;
}
}  // namespace

bool is_within_path(const fs::path& path, const fs::path& base) {
  const fs::path p = normal_form(path), b = normal_form(base);
  if (b.empty()) return false;
  auto i = p.begin();
  for (auto j = b.begin(); j != b.end(); ++j, ++i)
    if (i == p.end() || *i != *j) return false;
  return true;
}

bool is_valid_utf8(const std::string& s) { return sanitize_utf8(s) == s; }

std::string sanitize_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      bad();
      continue;
    }
    if (i + len > n) {
      bad();
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok) {
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      bad();
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 1 || i + len > n) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    unsigned lo = utf8 ? static_cast<unsigned>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    append_utf8(out, lo);
    i += len;
  }
  return out;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string last_component(const std::string& path) {
  // Like a path's file name: empty and "." parts are ignored, a final ".." has none.
  std::string last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last == "..") return {};
  return sanitize_utf8(last);
}

}  // namespace qv
