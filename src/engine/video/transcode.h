#pragma once
// One FFmpeg encode: the run with its progress and cancellation, and
// the text a failed run gives the user.
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv {

// The calling thread under the usual scheduling policy while it lives, the batch one back after.
// A batch's video task runs under the batch policy, which every FFmpeg it starts would inherit:
// their threads, which wake each other for every frame, would then never preempt the other
// programs on waking and wait out their time slices.
class UsualPolicyForFfmpeg {
 public:
  UsualPolicyForFfmpeg() : batch_(::sched_getscheduler(0) == SCHED_BATCH) {
    const sched_param p{};
    if (batch_) batch_ = ::sched_setscheduler(0, SCHED_OTHER, &p) == 0;
  }
  ~UsualPolicyForFfmpeg() {
    const sched_param p{};
    if (batch_) ::sched_setscheduler(0, SCHED_BATCH, &p);
  }
  UsualPolicyForFfmpeg(const UsualPolicyForFfmpeg&) = delete;
  UsualPolicyForFfmpeg& operator=(const UsualPolicyForFfmpeg&) = delete;

 private:
  bool batch_;
};

inline constexpr std::size_t STDERR_LINE_LIMIT = 50;
inline constexpr double VIDEO_PROGRESS_CAP = 99.0;

struct FfmpegRunOutcome {
  std::uint32_t exit_code = 0;  // the exit status; 128 + the signal when a signal ended it
  int term_signal = 0;          // the signal that ended it, or 0
  std::string stderr_text;      // the first STDERR_LINE_LIMIT lines, joined by "\n"
  // Read from all of stderr: the first line where a muxer was handed timestamps it could not
  // order (the file it wrote does not play whole), and whether a write found the disk full.
  std::string timing_error;
  bool disk_full = false;
  // Why it failed in one or two lines ending with FFmpeg's own last error line (see
  // ffmpeg_failure_reason); empty: the first lines above say it.
  std::string reason;
  double read_seconds = 0.0;  // the furthest point of the input its progress reached
  // The bytes of video it wrote, from its closing statistics ("video:18kB audio:..."); none when absent.
  std::optional<std::uint64_t> video_bytes;
};

// The video bytes FFmpeg's closing statistics name (their last "video:<n>kB"); none when absent.
std::optional<std::uint64_t> stats_video_bytes(const std::string& stderr_text);

// The user's line for a full output disk.
inline constexpr const char* kDiskFullText = "Not enough space on the output disk";

// FFmpeg's first line naming timestamps a muxer could not order; empty when none.
std::string muxer_timing_error(const std::string& stderr_text);

// Whether FFmpeg's text says a write found the disk full.
bool says_disk_full(const std::string& stderr_text);

// Whether the file system holding `folder` has (almost) no space left for us.
bool folder_disk_full(const std::filesystem::path& folder);

// The percent a progress line reports ("out_time_us=<microseconds>"), a whole
// number from 0 to 99; none for other lines, values that are no number and a
// total of 0 or less.
std::optional<double> progress_percent(std::string_view line, double total_us);

// The last two distinct lines of FFmpeg's stderr that say why it failed, joined by "\n": without
// what a good run prints, the component's "[h264 @ 0x55..] " address, repeat counts and FFmpeg's
// closing "Conversion failed!". A decoder's complaint about each of many frames gives way to
// the cause FFmpeg names last. Empty when no line is left.
std::string ffmpeg_failure_reason(const std::string& stderr_text);

// The first `limit` lines of `text` (split at "\n", a "\r" before it dropped),
// joined by "\n", invalid UTF-8 replaced.
std::string first_lines(const std::string& text, std::size_t limit = STDERR_LINE_LIMIT);

// Runs FFmpeg with `args`, hands `on_progress` the percent of each progress line,
// and ends the child's process group when `cancelled` answers true. Its pid is in
// ffmpeg_process_slot() while it runs. An error only when FFmpeg cannot be started.
Result<FfmpegRunOutcome> run_ffmpeg_transcode(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                              double duration_seconds, const std::function<void(double)>& on_progress,
                                              const std::function<bool()>& cancelled);

// The message of a failed run (a non-zero exit, or no output file).
std::string classify_ffmpeg_failure(const FfmpegRunOutcome& run, const std::string& input_path,
                                    const std::string& original_file_name);

// Cancels every running video job and ends the FFmpeg child in the slot.
void cancel_video_compression();

}  // namespace qv
