#include "engine/output/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/work_files.h"
#include "engine/output/output_paths.h"
#include "engine/output/replace_file.h"

namespace qv {

namespace {

namespace stdfs = std::filesystem;

stdfs::path folder_of(const stdfs::path& p) { return p.has_parent_path() ? p.parent_path() : stdfs::path("."); }

// The work file keeps the target's extension: FFmpeg chooses what it writes by it.
std::string extension_of(const stdfs::path& p) {
  std::string e = p.extension().string();
  return e.empty() ? e : e.substr(1);
}

// The process's umask, read without changing it (umask(2) would race with other threads).
mode_t current_umask() {
  static const mode_t mask = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// The owner and group of `from` where this process may give them (a user may give a group of
// theirs), then its extended attributes; the permission bits come after, as chown clears set-id bits.
void keep_owner_and_attributes(int to, const stdfs::path& from, const stdfs::path& work) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  if (::fchown(to, st.st_uid, st.st_gid) != 0 && ::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
    log_line("Could not keep the owner of " + work.string() + ": " + os_error_text(errno));
  std::vector<char> names(4096);
  ssize_t n;
  while ((n = ::listxattr(from.c_str(), names.data(), names.size())) < 0 && errno == ERANGE)
    names.resize(names.size() * 4);
  if (n <= 0) return;
  std::string value;
  for (const char* name = names.data(); name < names.data() + n; name += std::strlen(name) + 1) {
    ssize_t len = ::getxattr(from.c_str(), name, nullptr, 0);
    if (len < 0) continue;
    value.resize(static_cast<std::size_t>(len));
    len = ::getxattr(from.c_str(), name, value.data(), value.size());
    if (len < 0) continue;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0)
      log_line("Could not keep the attribute " + std::string(name) + " of " + from.string() + ": " +
               os_error_text(errno));
  }
}

// Everything but the rename: the bytes on disk (unless `sync` is false: a queue syncs them), the
// permission bits and the times, set on the work file after its last write so that nothing
// changes them afterwards.
Status prepare(const stdfs::path& work, const DeliverySpec& spec, bool sync = true) {
  UniqueFd fd(replace_ops().open(work.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  if (fd.get() < 0) return make_error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("Not a regular file");
  if (sync && replace_ops().fsync(fd.get()) != 0) return make_error(os_error_text(errno));
  if (spec.keep_owner_of) keep_owner_and_attributes(fd.get(), *spec.keep_owner_of, work);
  if (spec.mode_source) {
    struct stat src {};
    const mode_t mode = ::stat(spec.mode_source->c_str(), &src) == 0 ? (src.st_mode & 0777) : (0666 & ~current_umask());
    if (::fchmod(fd.get(), mode) != 0) {
      const int e = errno;
      log_line("Could not set the permissions of " + work.string() + ": " + os_error_text(e));
    }
  }
  std::optional<FileTimes> t = spec.times;
  if (!t && spec.times_source) t = read_file_times(*spec.times_source);
  if (t) {
    const timespec times[2] = {t->access, t->modification};
    if (::futimens(fd.get(), times) != 0) {
      const int e = errno;
      log_line("Could not copy the file times onto " + spec.final_path.string() + ": " + os_error_text(e));
    }
  }
  return {};
}

// "stem (N).ext" split into "stem", N and ".ext".
struct NameParts {
  std::string stem, ext;
  unsigned n = 0;
};

NameParts split_name(const stdfs::path& p) {
  NameParts parts;
  parts.stem = p.stem().string();
  parts.ext = p.extension().string();
  const std::string& s = parts.stem;
  if (s.size() >= 4 && s.back() == ')') {
    const size_t open = s.rfind(" (");
    if (open != std::string::npos && open + 2 < s.size() - 1) {
      const std::string digits = s.substr(open + 2, s.size() - open - 3);
      if (digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos) {
        parts.n = static_cast<unsigned>(std::stoul(digits));
        parts.stem = s.substr(0, open);
      }
    }
  }
  return parts;
}

// A rename that never replaces: renameat2 where the file system has it, else a hard link
// (which fails on an existing name just the same) and the removal of the work name.
int rename_new(const stdfs::path& work, const stdfs::path& target) {
  if (replace_ops().rename_noreplace(work.c_str(), target.c_str()) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(work.c_str(), target.c_str()) == 0) {
    ::unlink(work.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // No links either (some removable-media file systems): the name is checked just before.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return replace_ops().rename(work.c_str(), target.c_str());
}

// A copy of `from` beside `target`, prepared and renamed over it: for a rename that the file
// system refuses (across mounts, some network shares). The old file stays whole until then.
Status copy_over(const stdfs::path& from, const stdfs::path& target, const DeliverySpec& spec) {
  ReplaceOps& ops = replace_ops();
  UniqueFd in(ops.open(from.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  if (in.get() < 0) return make_error(os_error_text(errno));
  const stdfs::path folder = folder_of(target);
  stdfs::path copy;
  int out = -1;
  const std::size_t name_max = name_limit(folder);
  for (unsigned n = 0; n < 1000 && out < 0; ++n) {
    copy = folder / work_file_name(target.filename().string(), "", n + 1, name_max);
    out = ops.open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return make_error(os_error_text(errno));
  UniqueFd out_fd(out);
  Status st = copy_bytes(in.get(), out_fd.get());
  if (st && ::close(out_fd.release()) != 0) st = make_error(os_error_text(errno));
  if (st) {
    DeliverySpec same = spec;
    // The copy carries the bits the work file was given (or had).
    if (!same.mode_source) same.mode_source = from;
    st = prepare(copy, same);
  }
  if (st && ops.rename(copy.c_str(), target.c_str()) != 0) st = make_error(os_error_text(errno));
  if (!st) {
    ::unlink(copy.c_str());
    return st;
  }
  ::unlink(from.c_str());
  return {};
}

// Deliveries hold it shared; the stop takes it alone, so none is half way when the stop returns.
std::shared_mutex& delivery_gate() {
  static std::shared_mutex* m = new std::shared_mutex();
  return *m;
}
std::atomic<bool> g_stopped{false};

const char* const kStoppingText = "The program is ending";

}  // namespace

void close_delivery_gate() { g_stopped = true; }

void stop_deliveries() {
  // The flag first: a delivery that starts now turns back at once, so the wait below is only
  // for those already past it.
  close_delivery_gate();
  std::unique_lock<std::shared_mutex> l(delivery_gate());
}

bool deliveries_stopped() { return g_stopped.load(); }

Result<int> open_new_work_file(const stdfs::path& path) {
  std::shared_lock<std::shared_mutex> l(delivery_gate());
  if (g_stopped) return make_error(kStoppingText);
  remember_work_folder(folder_of(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(os_error_text(errno));
  note_work_file(path);
  return fd;
}

Result<stdfs::path> make_work_file(const stdfs::path& folder, const std::string& stem, const std::string& ext,
                                   OutputRegistry* claims) {
  if (!claims || claims->first_visit(folder)) remove_stale_work_files(folder);
  int last = EEXIST;
  const std::size_t name_max = name_limit(folder);
  std::shared_lock<std::shared_mutex> gate(delivery_gate());
  if (g_stopped) return make_error(kStoppingText);
  remember_work_folder(folder);
  // One counter for the whole process: a delivered work file frees its name within the same
  // millisecond, while the job that delivered it still removes its work path on its way out,
  // which must never be another job's new file.
  static std::atomic<unsigned> next_seq{0};
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    stdfs::path p = folder / work_file_name(stem, ext, next_seq++, name_max);
    int fd = replace_ops().open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      note_work_file(p);
      return p;
    }
    last = errno;
    if (last != EEXIST) break;
  }
  return make_error(os_error_text(last));
}

Status prepare_unsynced(const stdfs::path& work, const DeliverySpec& spec) { return prepare(work, spec, false); }

Result<stdfs::path> deliver_work_file(const stdfs::path& work, const DeliverySpec& spec) {
  if (Status st = prepare(work, spec); !st) return st.failure();
  return place_synced(work, spec);
}

Result<stdfs::path> place_synced(const stdfs::path& work, const DeliverySpec& spec) {
  std::shared_lock<std::shared_mutex> gate(delivery_gate());
  if (g_stopped || (spec.cancel && spec.cancel->cancelled()) || (spec.job_cancel && spec.job_cancel->cancelled())) {
    ::unlink(work.c_str());
    forget_work_file(work);
    return cancelled_error();
  }
  // One stat: the source is still the very file that was read, or nothing is delivered for it.
  if (spec.source_path && spec.source_identity && identity_of_path(*spec.source_path) != spec.source_identity) {
    ::unlink(work.c_str());
    forget_work_file(work);
    log_line("Not delivered: " + spec.source_path->string() + " changed while it was compressed");
    return make_error(kSourceChangedText, ErrorKind::SourceChanged);
  }
  if (spec.replace) {
    if (replace_ops().rename(work.c_str(), spec.final_path.c_str()) == 0) {
      forget_work_file(work);
      return spec.final_path;
    }
    if (Status st = copy_over(work, spec.final_path, spec); !st) return st.failure();
    forget_work_file(work);
    return spec.final_path;
  }
  const NameParts parts = split_name(spec.final_path);
  const stdfs::path folder = folder_of(spec.final_path);
  const std::size_t name_max = name_limit(folder);
  stdfs::path target = spec.final_path;
  for (unsigned n = parts.n;;) {
    if (rename_new(work, target) == 0) {
      forget_work_file(work);
      return target;
    }
    if (errno != EEXIST || n > parts.n + 10000) return make_error(os_error_text(errno));
    // Another file took the name meanwhile: it stays, and this output takes the next free one.
    do {
      ++n;
      target = folder / fitted_name(parts.stem, n, parts.ext, name_max);
    } while (spec.claims && !spec.claims->claim(target) && n <= parts.n + 10000);
  }
}

Result<stdfs::path> deliver_copy(const stdfs::path& source, const DeliverySpec& given) {
  DeliverySpec spec = given;
  // Reading the source moves its access time: the times are taken before.
  if (!spec.times && spec.times_source) spec.times = read_file_times(*spec.times_source);
  UniqueFd in(replace_ops().open(source.c_str(), O_RDONLY | O_NONBLOCK, 0));
  if (in.get() < 0) return make_error(os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("Not a regular file");
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  auto work = make_work_file(folder_of(spec.final_path), spec.final_path.stem().string(), extension_of(spec.final_path),
                             spec.claims);
  if (!work) return work.failure();
  Status copied = [&]() -> Status {
    UniqueFd out(replace_ops().open(work->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW, 0));
    if (out.get() < 0) return make_error(os_error_text(errno));
    if (Status s = copy_bytes(in.get(), out.get()); !s) return s;
    if (::close(out.release()) != 0) return make_error(os_error_text(errno));
    return {};
  }();
  if (!copied) {
    ::unlink(work->c_str());
    forget_work_file(*work);
    return copied.failure();
  }
  DeliverySpec spec2 = spec;
  if (!spec2.mode_source) spec2.mode_source = source;
  auto delivered = deliver_work_file(*work, spec2);
  if (!delivered) {
    ::unlink(work->c_str());
    forget_work_file(*work);
  }
  return delivered;
}

}  // namespace qv
