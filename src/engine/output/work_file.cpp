#include "engine/output/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/work_files.h"
#include "engine/output/delivery_queue.h"

namespace qv {

namespace stdfs = std::filesystem;

namespace {
// What every delivery of the file takes from its paths: its mode and kept times come from the
// source, a cancel stops it, and the source it was made from must still be the one read.
DeliverySpec delivery_to(const OutputPaths& paths, const stdfs::path& destination, bool replace) {
  DeliverySpec spec;
  spec.final_path = destination;
  spec.replace = replace;
  spec.mode_source = paths.naming_path;
  if (paths.keep_times) {
    spec.times_source = paths.naming_path;
    spec.times = paths.source_times;
  }
  spec.cancel = paths.cancel;
  spec.job_cancel = paths.job_cancel;
  spec.claims = paths.claims;
  if (paths.source_identity) {
    spec.source_path = paths.input_path;
    spec.source_identity = paths.source_identity;
  }
  return spec;
}

// What finish_output reports for a delivery, whenever it ends.
struct SettleOutput {
  std::string final_path;
  stdfs::path work_path;
  stdfs::path input_path;
  bool in_place = false;
  OutputKind kind = OutputKind::Image;

  Result<std::string> operator()(Result<stdfs::path> delivered) const {
    if (!delivered) {
      const ErrorKind why = delivered.error_kind();
      if (why == ErrorKind::Cancelled || why == ErrorKind::SourceChanged) return delivered.failure();
      if (kind == OutputKind::Video) {
        log_raw("[Quorvane Video] Failed file replacement for " + final_path + ": " + delivered.error());
      } else {
        const char* what = kind == OutputKind::Pdf ? "PDF" : kind == OutputKind::Tiff ? "TIFF" : "image";
        log_line(std::string("Failed to replace in-place ") + what + " " + final_path + ": " + delivered.error());
      }
      // The finished work file stays as the result: it is the user's output now.
      forget_work_file(work_path);
      return sanitize_utf8(work_path.string());
    }
    if (in_place && delivered->native() != input_path.native()) {
      // A format change leaves only the new file; never remove what is the new file itself.
      std::error_code ec;
      if (!stdfs::equivalent(*delivered, input_path, ec) || ec) stdfs::remove(input_path, ec);
    }
    return sanitize_utf8(delivered->string());
  }
};
}  // namespace

Result<std::string> finish_output(const OutputPaths& paths, OutputKind kind) {
  DeliverySpec spec = delivery_to(paths, paths.final_file, paths.replaces_existing);
  if (paths.in_place) spec.keep_owner_of = paths.input_path;
  SettleOutput settle{paths.final_path, paths.work_path, paths.input_path, paths.in_place, kind};
  if (paths.handoff) return paths.handoff->hand_over(paths.work_path, spec, settle);
  return settle(deliver_work_file(paths.work_path, spec));
}

Result<std::string> copy_source_to(const OutputPaths& paths, const stdfs::path& input, const stdfs::path& destination,
                                   bool replace) {
  auto delivered = deliver_copy(input, delivery_to(paths, destination, replace));
  if (!delivered) return delivered.failure();
  return sanitize_utf8(delivered->string());
}

Result<int> open_work_file(const OutputPaths& paths) {
  if (!paths.work_created) return open_new_work_file(paths.work_path);
  int fd = ::open(paths.work_path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_TRUNC, 0600);
  if (fd < 0) return make_error(os_error_text(errno));
  return fd;
}

void remove_work_file(const OutputPaths& paths, const std::string& reported) {
  if (!paths.work_created) return;
  if (paths.handoff && paths.handoff->holds(paths.work_path)) return;  // the queue names it or removes it
  if (!reported.empty() && reported == sanitize_utf8(paths.work_path.string())) {
    forget_work_file(paths.work_path);
    return;
  }
  remove_work_file(paths.work_path);
}

void remove_work_file(const std::filesystem::path& work) {
  ::unlink(work.c_str());
  forget_work_file(work);
}

}  // namespace qv
