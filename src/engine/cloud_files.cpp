#include "engine/cloud_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "engine/cloud_folders.h"

namespace qv {

namespace {

// Reads one byte of an open file; the errno on failure.
std::optional<int> read_first_byte(int fd) {
  char b;
  ssize_t n;
  do n = ::read(fd, &b, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return std::nullopt;
}

}  // namespace

// Copies src into a file that this call creates itself (never an existing one).
Status copy_into_new_file(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) return make_error(os_error_text(errno));
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return make_error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error(os_error_text(EINVAL));
  int flags = fcntl(in.get(), F_GETFL);
  if (flags >= 0) fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return make_error(os_error_text(errno));
  Status copied = copy_bytes(in.get(), out.get());
  if (copied && ::close(out.release()) != 0) copied = make_error(os_error_text(errno));
  if (!copied) ::unlink(dst.c_str());  // only the file this call created
  return copied;
}

bool is_cloud_sync_path(const std::string& path) {
  std::string lower = to_lower_utf8(sanitize_utf8(path));
  for (auto f : kCloudFolderFragments)
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

bool is_content_unreachable_error(int err) {
  return err == ENOTCONN || err == EHOSTDOWN || err == ETIMEDOUT || err == ENOLINK;
}

bool decide_cloud_placeholder(const PlaceholderFacts& f) {
  // A missing file in a cloud folder counts as a placeholder.
  if (!f.metadata_readable) return f.in_sync_path;
  if (f.attributes & kPlaceholderAttributeMask) return true;
  // A reparse point in a cloud folder whose first byte cannot be read.
  if ((f.attributes & kReparsePointAttribute) && f.in_sync_path && f.read_error) return true;
  if (!f.read_error) return false;
  if (f.in_sync_path) return true;
  return *f.read_error != 0 && is_content_unreachable_error(*f.read_error);
}

PlaceholderFacts probe_placeholder(const std::string& path) {
  PlaceholderFacts f;
  f.attributes = 0;  // no placeholder attributes on Linux
  // The open comes first, so a readable file costs one walk of its path (a batch checks many
  // thousands); the metadata is asked only when the open fails. Without blocking on FIFOs.
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.ok()) {
    f.read_error = read_first_byte(fd.get());
  } else {
    const int open_error = errno;  // unused for an empty path, which has no metadata
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) f.metadata_readable = false;
    else f.read_error = open_error;
  }
  // The folder's name is looked at only when the content could not be read.
  if (!f.metadata_readable || f.read_error) f.in_sync_path = is_cloud_sync_path(path);
  return f;
}

bool is_cloud_placeholder(const std::string& path) { return decide_cloud_placeholder(probe_placeholder(path)); }

json HydrateResult::to_json() const {
  if (success) return json{{"success", true}, {"tempPath", temp_path}};
  return json{{"error", error}, {"success", false}};
}

HydrateResult hydrate_cloud_file(const std::string& path, const Sleeper& sleep) {
  long long ms = now_ms();
  if (ms < 0) ms = 0;
  // The random part keeps a name planted in the shared temp folder from being guessed.
  std::string name =
      std::string(kHydratePrefix) + std::to_string(ms) + "_" + random_hex(8) + "_" + last_component(path);
  std::string temp = (temp_dir() / name).string();

  HydrateResult r;
  for (int attempt = 1; attempt <= HYDRATE_ATTEMPTS; ++attempt) {
    Status s = copy_into_new_file(path, temp);
    if (s) {
      r.success = true;
      r.temp_path = temp;
      return r;
    }
    r.error = s.error();
    if (attempt < HYDRATE_ATTEMPTS) {
      auto wait = std::chrono::milliseconds(800 * attempt);
      if (sleep) sleep(wait);
      else std::this_thread::sleep_for(wait);
    }
  }
  return r;
}

bool remove_hydrated_copy(const std::string& path) {
  namespace sfs = std::filesystem;
  sfs::path p(path);
  std::string fname = p.filename().string();
  if (!fname.starts_with(kHydratePrefix)) return false;
  std::error_code ec;
  sfs::path parent = sfs::weakly_canonical(p.parent_path().empty() ? sfs::path(".") : p.parent_path(), ec);
  if (ec) return false;
  sfs::path tmp = sfs::weakly_canonical(temp_dir(), ec);
  if (ec || parent != tmp) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace qv
