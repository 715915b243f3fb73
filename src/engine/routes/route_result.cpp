#include "engine/routes/route_result.h"

#include <fcntl.h>
#include <unistd.h>

namespace qv {

FileCompressionResult stamped_result(const FileContext& ctx, FileCompressionResult r) {
  r.original_file_name = ctx.file_name;
  r.original_file_size = ctx.original_size;
  r.duration_ms = elapsed_ms(ctx);
  return r;
}

void discard_partial_work(const OutputPaths& paths) {
  if (!paths.work_created) return;
  // Only a regular file of ours is emptied: nothing that took the work file's place.
  int fd = ::open(paths.work_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace qv
