// The names of work files: how they are made, read back, and swept when their process is gone.
#include "core/fs.h"
#include "core/work_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/work_files.h"

namespace qv {

std::string work_file_name(std::string_view stem, std::string_view ext, unsigned seq, std::size_t name_max) {
  long long ms = std::max(now_ms(), 0LL);
  std::string tail = ".qv-tmp-";
  tail.append(std::to_string(getpid())).append("-").append(std::to_string(ms));
  if (seq) tail.append("-").append(std::to_string(seq));
  if (!ext.empty()) tail.append(".").append(ext);
  std::string name = ".";
  if (1 + stem.size() + tail.size() <= name_max) return name.append(stem).append(tail);
  // A long stem: FNV-1a of it keeps names of different stems apart.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : stem) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return name.append(hex).append(tail);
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

}  // namespace qv
