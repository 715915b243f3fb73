#include "engine/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"
#include "core/log.h"

namespace qv {

std::optional<FileTimes> read_file_times(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTimes{st.st_atim, st.st_mtim};
}

Status copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat src {
  }, dst{};
  if (::stat(source.c_str(), &src) != 0 || ::stat(target.c_str(), &dst) != 0) return {};
  if (::stat(source.c_str(), &src) != 0) return make_error(os_error_text(errno));
  // Explicit times need ownership, not write permission: a read-only output
  // takes them as it is and keeps its mode. A failure leaves the times as they were.
  const timespec times[2] = {src.st_atim, src.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    const int e = errno;
    log_line("Failed to copy the file times to " + target.string() + ": " + os_error_text(e));
  }
  return {};
}

std::filesystem::path dir_or_home_or_dot(const std::optional<std::filesystem::path>& folder) {
  if (folder && !folder->empty()) return *folder;
  return home_dir_or_dot();
}

}  // namespace qv
