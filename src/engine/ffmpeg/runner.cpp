#include "engine/ffmpeg/runner.h"

#include "core/fs.h"
#include "core/process_slot.h"

namespace qv {

std::string ffmpeg_path_arg(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = fs::current_path(ec) / p;
  return abs.lexically_normal().string();
}

Result<ProcessResult> run_ffmpeg(const fs::path& program, const std::vector<std::string>& args,
                                 const FfmpegRunOptions& opts) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(ffmpeg_path_arg(program));
  argv.insert(argv.end(), args.begin(), args.end());

  ProcessOptions po = opts.process;
  pid_t started = 0;
  if (opts.record_pid) {
    auto inner = po.on_start;
    po.on_start = [&started, inner](pid_t pid) {
      started = pid;
      ffmpeg_process_slot().set(pid);
      if (inner) inner(pid);
    };
  }
  auto r = run_process(argv, po);
  if (opts.record_pid && started > 0) ffmpeg_process_slot().clear(started);
  return r;
}

}  // namespace qv
