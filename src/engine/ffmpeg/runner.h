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
  ProcessOptions process;   // time-out, cancel poll, stderr lines
  bool record_pid = true;   // keep the pid in ffmpeg_process_slot() while it runs
};

// Runs `program` with `args`. The program path is made absolute (a candidate
// found through an empty PATH entry is relative). Fails only when the child
// cannot be started; the exit status is the caller's to judge.
Result<ProcessResult> run_ffmpeg(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const FfmpegRunOptions& opts = {});

// The absolute, lexically normal form of a path for an FFmpeg argument: it
// starts with "/", so FFmpeg never takes it for an option or a protocol URL.
std::string ffmpeg_path_arg(const std::filesystem::path& p);

}  // namespace qv
