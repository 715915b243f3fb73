#include "engine/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"

namespace qv {

Status copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return make_error(os_error_text(errno));
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) return make_error(os_error_text(errno));
  return {};
}

}  // namespace qv
