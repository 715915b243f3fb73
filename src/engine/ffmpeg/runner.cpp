#include "engine/ffmpeg/runner.h"

#include "core/fs.h"
#include "core/process_slot.h"
#include "core/random.h"

namespace qv {

std::string ffmpeg_path_arg(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = fs::current_path(ec) / p;
  return abs.lexically_normal().string();
}

Result<FfmpegFileArg> FfmpegFileArg::make(const fs::path& p) {
  FfmpegFileArg out;
  out.arg_ = ffmpeg_path_arg(p);
  if (out.arg_.find('%') == std::string::npos) return out;

  auto dir = private_temp_dir();
  if (!dir) return make_error("Cannot prepare " + out.arg_ + " for FFmpeg: " + dir.error());
  std::string ext;
  for (char c : fs::path(out.arg_).extension().string())
    if (c != '%') ext += c;
  fs::path link = *dir / ("ffmpeg-" + random_hex(16) + ext);
  if (link.string().find('%') != std::string::npos)
    return make_error("Cannot prepare " + out.arg_ + " for FFmpeg: the temporary folder name holds '%'");
  std::error_code ec;
  fs::create_symlink(out.arg_, link, ec);
  if (ec) return make_error("Cannot prepare " + out.arg_ + " for FFmpeg: " + os_error_text(ec));
  out.arg_ = link.string();
  out.link_ = std::move(link);
  return out;
}

FfmpegFileArg::FfmpegFileArg(FfmpegFileArg&& o) noexcept : arg_(std::move(o.arg_)), link_(std::move(o.link_)) {
  o.link_.clear();
}

FfmpegFileArg::~FfmpegFileArg() {
  if (link_.empty()) return;
  std::error_code ec;
  fs::remove(link_, ec);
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
    // Forgotten before the child is reaped, so a cancel never reaches a reused pid.
    auto inner_exit = po.on_exit;
    po.on_exit = [&started, inner_exit] {
      if (started > 0) ffmpeg_process_slot().clear(started);
      if (inner_exit) inner_exit();
    };
  }
  return run_process(argv, po);
}

}  // namespace qv
