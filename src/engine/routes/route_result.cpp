#include "engine/routes/route_result.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "engine/file_times.h"

namespace qv {

FileCompressionResult stamped_result(const FileContext& ctx, FileCompressionResult r) {
  r.original_file_name = ctx.file_name;
  r.original_file_size = ctx.original_size;
  r.duration_ms = elapsed_ms(ctx);
  return r;
}

void keep_file_times(const FileContext& ctx, const std::string& delivered) {
  if (!ctx.keep_timestamps) return;
  if (Status st = copy_file_times(ctx.naming_path, std::filesystem::path(delivered)); !st.ok())
    log_line("Could not copy the file times onto " + delivered + ": " + st.error());
}

void discard_partial_work(const OutputPaths& paths) {
  std::error_code ec;
  if (paths.work_reserved) std::filesystem::resize_file(paths.work_path, 0, ec);
  else std::filesystem::remove(paths.work_path, ec);
}

}  // namespace qv
