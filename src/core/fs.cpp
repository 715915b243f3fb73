/*
 * Finds the user's home, documents and temporary folders, keeps one private temporary folder for
 * the process, and compares or splits paths. The folder lookups try the environment first and fall
 * back step by step, so they answer with a path and report no error. The private folder's path
 * sits in one optional guarded by one mutex: the first request clears leftovers, creates the
 * folder and registers its removal at exit, and later requests reuse it while it still exists. The
 * path comparisons are purely lexical, so symbolic links are not resolved.
 */
#include "core/fs.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/work_files.h"

namespace qv {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // In these two categories the value is an errno number on POSIX; another category's numbers
  // would give a wrong strerror text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

fs::path home_dir_or_dot() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A missing user entry also returns 0, but leaves `out` null.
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
      // With home "/home/u", "$HOME/Docs" becomes "/home/u" plus "/Docs".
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
    // For "qv-123-AbCdEf" the dash is at 6 and 13 - 6 - 1 leaves the six characters mkdtemp filled
    // in.
    if (dash == std::string::npos || dash == 3 || name.size() - dash - 1 != 6) continue;
    long pid = 0;
    bool digits = true;
    for (size_t i = 3; i < dash && digits; ++i) {
      digits = name[i] >= '0' && name[i] <= '9';
      pid = pid * 10 + (name[i] - '0');
      // Stops long before another digit could overflow `pid`.
      if (pid > 1L << 30) digits = false;
    }
    if (!digits || pid == static_cast<long>(getpid()) || !process_is_gone(pid)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A separate error code, because a failed removal stored in `ec` would end the loop.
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
  // The static registers the handler once, even if the folder is made again. The mutex and the
  // optional were constructed above, so they are destroyed only after the handler has run.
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

namespace {
fs::path normal_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "/a/b/" has an empty file name and becomes "/a/b"; "/" stays "/", being its own parent.
  if (!n.empty() && n.filename().empty()) n = n.parent_path();
  return n;
}
}  // namespace

bool is_within_path(const fs::path& path, const fs::path& base) {
  const fs::path p = normal_form(path), b = normal_form(base);
  if (b.empty()) return false;
  auto i = p.begin();
  // Whole components are compared, so "/a/bc" is not within "/a/b".
  for (auto j = b.begin(); j != b.end(); ++j, ++i)
    if (i == p.end() || *i != *j) return false;
  return true;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string last_component(const std::string& path) {
  // Like a path's file name: empty and "." parts are ignored, a final ".." has none.
  std::string last;
  size_t i = 0;
  // At the end `j` is the size and `i` becomes size + 1, which ends the loop.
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
