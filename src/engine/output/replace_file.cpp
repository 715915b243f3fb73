#include "engine/output/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/log.h"

namespace qv {

namespace {

ReplaceOps system_ops() {
  return ReplaceOps{[](const char* from, const char* to) { return ::rename(from, to); },
                    [](const char* path, int flags, unsigned mode) {
                      return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
                    }};
}

// Components without "." and empty ones (doubled or trailing separators).
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

void sync_path(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) {
    const int e = errno;
    log_line("Failed to sync " + p.string() + ": " + os_error_text(e));
  }
  ::close(fd);
}

}  // namespace

ReplaceOps& replace_ops() {
  static ReplaceOps ops = system_ops();
  return ops;
}

void reset_replace_ops() { replace_ops() = system_ops(); }

Status copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  ReplaceOps& ops = replace_ops();
  int in = ops.open(source.c_str(), O_RDONLY, 0);
  if (in < 0) return make_error(os_error_text(errno));
  struct stat src {};
  ::fstat(in, &src);

  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string base = target.filename().string();
  std::filesystem::path work;
  int out = -1;
  for (int attempt = 0; attempt < 1000 && out < 0; ++attempt) {
    work = dir / ("." + base + ".qv-tmp-" + std::to_string(::getpid()) + "-c" + std::to_string(counter++));
    out = ops.open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return make_error(os_error_text(e));
  }

  Status st = copy_bytes(in, out);
  ::close(in);
  // The copy takes the mode of the file it replaces, else the source's.
  struct stat dst {};
  const mode_t mode = (::stat(target.c_str(), &dst) == 0 ? dst.st_mode : src.st_mode) & 07777;
  if (st && ::fchmod(out, mode) != 0) { /* keeps 0600: better than failing the copy */
  }
  if (st && ::fsync(out) != 0) st = make_error(os_error_text(errno));
  if (::close(out) != 0 && st) st = make_error(os_error_text(errno));
  if (st && ops.rename(work.c_str(), target.c_str()) != 0) st = make_error(os_error_text(errno));
  if (!st) ::unlink(work.c_str());
  return st;
}

Status replace_file(const std::filesystem::path& work, const std::filesystem::path& final_path) {
  if (same_components(work, final_path)) return {};
  // The target may be the only other copy of this content: make the work file durable first.
  sync_path(work);
  struct stat dst {};
  if (::stat(final_path.c_str(), &dst) == 0 && S_ISREG(dst.st_mode)) ::chmod(work.c_str(), dst.st_mode & 07777);
  if (replace_ops().rename(work.c_str(), final_path.c_str()) == 0) return {};
  // A rename can fail across file systems or folders: copy beside the target and
  // rename that, so the old file stays whole until the new one is complete.
  Status st = copy_file_replacing(work, final_path);
  if (!st) return st;
  ::unlink(work.c_str());
  return {};
}

}  // namespace qv
