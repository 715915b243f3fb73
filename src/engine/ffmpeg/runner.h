#pragma once
// One FFmpeg child: no shell, stdin from /dev/null, both pipes drained, its
// own process group, absolute paths only.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/subprocess.h"

namespace qv {

struct FfmpegRunOptions {
  ProcessOptions process;  // time-out, cancel poll, stderr lines
  bool record_pid = true;  // keep the pid in ffmpeg_process_slot() while it runs
};

// Runs `program` with `args`. The program path is made absolute (a candidate
// found through an empty PATH entry is relative). Fails only when the child
// cannot be started; the exit status is the caller's to judge.
Result<ProcessResult> run_ffmpeg(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const FfmpegRunOptions& opts = {});

// Put ahead of every argument list: the banner and build configuration would
// fill the first lines of stderr, where the reason of a failure belongs.
inline constexpr const char* kFfmpegQuietBanner = "-hide_banner";

// FFmpeg's stderr without what it prints about a run that goes well: the
// description of the inputs and outputs, the stream mapping, the status line,
// encoder notes and statistics, and a banner. What stays is why it failed.
std::string ffmpeg_error_lines(const std::string& stderr_text);

// The absolute, lexically normal form of a path for an FFmpeg argument: it
// starts with "/", so FFmpeg never takes it for an option or a protocol URL.
std::string ffmpeg_path_arg(const std::filesystem::path& p);

// A file path as FFmpeg must be given it so that it opens exactly that file.
// FFmpeg's image-sequence reader takes "%d" in a file name as a frame number
// ("scan%d.tif" would read "scan1.tif"), so a path holding '%' is handed over
// as a plain-named symbolic link in private_temp_dir() that keeps the
// extension (format detection goes by it). Writes go through the link to the
// named file. The link is removed when this object goes. Ordinary paths are
// passed as ffmpeg_path_arg() gives them, with no link.
class FfmpegFileArg {
 public:
  static Result<FfmpegFileArg> make(const std::filesystem::path& p);
  FfmpegFileArg(FfmpegFileArg&& o) noexcept;
  FfmpegFileArg& operator=(FfmpegFileArg&&) = delete;
  FfmpegFileArg(const FfmpegFileArg&) = delete;
  FfmpegFileArg& operator=(const FfmpegFileArg&) = delete;
  ~FfmpegFileArg();
  const std::string& arg() const { return arg_; }

 private:
  FfmpegFileArg() = default;
  std::string arg_;
  std::filesystem::path link_;  // empty when no link was made
};

}  // namespace qv
