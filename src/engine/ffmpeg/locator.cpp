/*
 * Finds the FFmpeg program by building an ordered list of paths from an FfmpegEnv and returning
 * the first that is an executable file. The overloads that take an environment work from that
 * argument; those without one use the override if set, else a fresh snapshot of the process. The
 * override is the one piece of shared state, and its mutex is taken in the overloads without
 * arguments and in the setter.
 */
#include "engine/ffmpeg/locator.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "core/fs.h"

namespace qv {

namespace {

constexpr const char* kName = "ffmpeg";

std::mutex& override_mu() {
  static std::mutex m;
  return m;
}
std::optional<FfmpegEnv>& override_env() {
  static std::optional<FfmpegEnv> e;
  return e;
}

std::optional<fs::path> home_folder() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::string buf(sz > 0 ? static_cast<size_t>(sz) : 16384, '\0');
  struct passwd pw {};
  struct passwd* out = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, with out left null. pw_dir points into
  // buf, so the path must copy it before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return std::nullopt;
}

// Appends with "/" unless the left side already ends in one; nothing is normalised.
fs::path join(const fs::path& left, const std::string& right) {
  std::string l = left.native();
  if (l.empty()) return fs::path(right);
  if (l.back() != '/') l += '/';
  return fs::path(l + right);
}

}  // namespace

// A part that cannot be read stays unset, and the candidates built from it are left out; fixed
// keeps its default locations.
FfmpegEnv current_ffmpeg_env() {
  FfmpegEnv env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) env.exe_path = exe;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) env.cwd = cwd;
  env.home = home_folder();
  if (const char* p = std::getenv("PATH")) env.path_var = std::string(p);
  return env;
}

fs::path ffmpeg_install_dir(const FfmpegEnv& env) {
  fs::path base = env.home ? *env.home : fs::path(".");
  return join(join(base, ".quorvane"), "bin");
}

std::vector<fs::path> ffmpeg_candidates(const FfmpegEnv& env) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  auto add = [&](fs::path p) {
    // Duplicates are told by exact text and the earliest keeps its rank; two spellings of one file
    // both stay. The insert copies the text before p is moved from.
    if (seen.insert(p.native()).second) out.push_back(std::move(p));
  };
  const std::string shell_bin = std::string(SHELL_PROJECT_DIR) + "/binaries/linux";

  // Beside the executable, including the layouts of packaged and development builds.
  if (env.exe_path && env.exe_path->has_parent_path()) {
    fs::path e = env.exe_path->parent_path();
    add(join(e, kName));
    // For /opt/app/bin/qv, "../Resources" gives /opt/app/bin/../Resources/ffmpeg; the ".." stays
    // in the path and is resolved when the file is looked up.
    for (const char* rel : {"resources", "../Resources", "../Resources/binaries/linux", "../Resources/resources",
                            "../../../binaries/linux", "../../binaries/linux", "../binaries/linux", "binaries/linux"})
      add(join(join(e, rel), kName));
  }
  // Development folders, resolved against the current folder.
  for (const std::string& rel : {std::string("binaries/linux"), std::string("../binaries/linux"), shell_bin,
                                 std::string("../../binaries/linux")})
    add(join(fs::path(rel), kName));
  if (env.cwd) {
    for (const std::string& rel : {std::string("binaries/linux"), std::string("../binaries/linux"), shell_bin})
      add(join(join(*env.cwd, rel), kName));
  }
  if (env.home) {
    for (const char* rel : {".config/Quorvane/bin", ".quorvane/bin"}) add(join(join(*env.home, rel), kName));
  }
  // With a home this repeats the ".quorvane/bin" candidate above and is dropped; without one it
  // adds "./.quorvane/bin/ffmpeg".
  add(join(ffmpeg_install_dir(env), kName));
  for (const auto& f : env.fixed) add(f);
  // PATH: ":" separates; an empty entry means the current folder.
  if (env.path_var && is_valid_utf8(*env.path_var)) {
    const std::string& p = *env.path_var;
    size_t start = 0;
    while (true) {
      size_t colon = p.find(':', start);
      std::string entry = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // "/usr/bin::/bin" yields /usr/bin/ffmpeg, ffmpeg and /bin/ffmpeg. A PATH that is set but
      // empty still runs the loop once and yields plain "ffmpeg".
      add(entry.empty() ? fs::path(kName) : join(fs::path(entry), kName));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return out;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Directories usually carry the execute bit too, so access alone would accept a folder named
  // ffmpeg.
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_ffmpeg(const FfmpegEnv& env) {
  for (const auto& c : ffmpeg_candidates(env))
    if (is_executable_file(c)) return c;
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg() {
  {
    std::lock_guard<std::mutex> l(override_mu());
    // The search runs under the lock, because it reads the override by reference; a setter on
    // another thread waits for it. The overload called here must not take the same mutex, which is
    // not recursive.
    if (override_env()) return find_ffmpeg(*override_env());
  }
  return find_ffmpeg(current_ffmpeg_env());
}

fs::path ffmpeg_install_dir() {
  {
    std::lock_guard<std::mutex> l(override_mu());
    if (override_env()) return ffmpeg_install_dir(*override_env());
  }
  return ffmpeg_install_dir(current_ffmpeg_env());
}

// Also redirects ffmpeg_install_dir(), so searching and installing see the same environment.
void set_ffmpeg_env_override(std::optional<FfmpegEnv> env) {
  std::lock_guard<std::mutex> l(override_mu());
  override_env() = std::move(env);
}

}  // namespace qv
