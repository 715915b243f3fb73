/*
 * Runs one FFmpeg encode and turns what it prints into progress, an outcome record and the user's
 * failure text. While the child runs, each stdout line goes through the progress parser to the
 * caller's callback; once it has ended, the text readers here pick the timing error, the disk-full
 * sign, the failure reason and the video byte count out of its stderr. The classifier then chooses
 * one message from that record, so the run must come first. Those readers keep no state and can be
 * called on any FFmpeg text, while cancelling goes through the shared job registry and process
 * slot.
 */
#include "engine/video/transcode.h"

#include <sched.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <vector>

#include "core/cancel.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process_slot.h"
#include "core/text.h"
#include "engine/cloud_files.h"
#include "engine/ffmpeg/runner.h"

namespace qv {

namespace {

constexpr std::string_view kProgressKey = "out_time_us=";

// Every occurrence of `key` removed.
std::string without(std::string_view s, std::string_view key) {
  // The key must not be empty: an empty one is found at position 0 each time, nothing is cut off
  // and the loop never ends.
  std::string out;
  for (size_t at; (at = s.find(key)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    s.remove_prefix(at + key.size());
  }
  out.append(s);
  return out;
}

// Strips one white space character at a time from the front and answers true at the first thing
// that is none; empty text gives false.
bool has_non_space(const std::string& s) {
  // Unicode white space as FFmpeg could print it: ASCII blanks, NEL, NBSP and the U+2000 block.
  std::string_view v(s);
  while (!v.empty()) {
    unsigned char c = static_cast<unsigned char>(v.front());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      v.remove_prefix(1);
      continue;
    }
    auto starts = [&](std::string_view p) { return v.substr(0, p.size()) == p; };
    static constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                   "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool matched = false;
    for (auto sp : kSpaces)
      if (starts(sp)) {
        v.remove_prefix(sp.size());
        matched = true;
        break;
      }
    // The eleven spaces U+2000 to U+200A differ only in their third byte, 0x80 to 0x8A, so a range
    // test stands in for eleven table entries. The size test must come first, as a cut sequence
    // may end the text.
    if (!matched && v.size() >= 3 && static_cast<unsigned char>(v[0]) == 0xE2 &&
        static_cast<unsigned char>(v[1]) == 0x80 && static_cast<unsigned char>(v[2]) >= 0x80 &&
        static_cast<unsigned char>(v[2]) <= 0x8A) {
      v.remove_prefix(3);  // U+2000 to U+200A
      matched = true;
    }
    if (!matched) return true;
  }
  return false;
}

}  // namespace

std::string muxer_timing_error(const std::string& text) {
  static constexpr std::string_view kMarks[] = {"non monotonically increasing dts to muxer",
                                                "Timestamps are unset in a packet"};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    for (auto m : kMarks)
      if (line.find(m) != std::string_view::npos) {
        // "[mpeg @ 0x55d0] Application provided ...": the component's address says nothing.
        if (line.substr(0, 1) == "[")
          if (auto close = line.find("] "); close != std::string_view::npos) line.remove_prefix(close + 2);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return sanitize_utf8(std::string(line));
      }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return "";
}

bool says_disk_full(const std::string& text) { return text.find("No space left on device") != std::string::npos; }

// A folder that cannot be queried counts as not full. With 4096-byte blocks, 15 free ones (61440
// bytes) count as full and 16 (65536) do not.
bool folder_disk_full(const std::filesystem::path& folder) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return false;
  // Less than a block or two: what FFmpeg's last write would have needed.
  return static_cast<unsigned long long>(v.f_bavail) * v.f_frsize < 64ull * 1024;
}

std::optional<double> progress_percent(std::string_view line, double total_us) {
  if (line.substr(0, kProgressKey.size()) != kProgressKey) return std::nullopt;
  const std::string rest = without(line, kProgressKey);
  std::string_view t = trim(rest);
  // std::from_chars takes a minus sign but no plus sign, so a leading one is removed by hand.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0.0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole rest must be one finite number: "N/A" or "12x" gives no percent, not a wrong one.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  if (!(total_us > 0)) return std::nullopt;
  // 5000000 of 20000000 microseconds gives 25. The cap holds a run that reads past the expected
  // length at 99, and rounding after it cannot lift the value to 100.
  double p = v / total_us * 100.0;
  p = std::max(std::min(p, VIDEO_PROGRESS_CAP), 0.0);
  return std::round(p);
}

std::string ffmpeg_failure_reason(const std::string& text) {
  const std::string kept = ffmpeg_error_lines(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "<=" lets a start equal to the size through: the empty piece after a final newline is taken as
  // a line and dropped as noise.
  while (start <= kept.size()) {
    std::size_t nl = kept.find('\n', start);
    std::string_view line(kept.data() + start, (nl == std::string::npos ? kept.size() : nl) - start);
    // Only a bracket holding " @ 0x" is a component address; a line that opens with some other
    // bracket keeps it.
    if (line.substr(0, 1) == "[")
      if (auto close = line.find("] "); close != std::string_view::npos && line.find(" @ 0x") < close)
        line.remove_prefix(close + 2);
    line = trim(line);
    const bool noise = line.empty() || line.starts_with("Last message repeated") || line == "Conversion failed!";
    if (!noise && (lines.empty() || lines.back() != line)) {
      // A repeated line moves to its latest place: A, B, A becomes B, A. The last two entries are
      // therefore distinct and in the order FFmpeg last said them.
      std::erase(lines, std::string(line));
      lines.emplace_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : "\n") + lines[i];
  return sanitize_utf8(out);
}

std::optional<std::uint64_t> stats_video_bytes(const std::string& text) {
  // Searches from the end, passing over a "video:" that no number with "kB" follows directly.
  // "video:18kB" gives 18 * 1024 = 18432 bytes. A match at 0 ends the search, since at - 1 would
  // wrap around.
  for (std::size_t at = text.rfind("video:"); at != std::string::npos;
       at = at == 0 ? std::string::npos : text.rfind("video:", at - 1)) {
    const char* first = text.data() + at + 6;
    const char* last = text.data() + text.size();
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(first, last, kib);
    if (ec == std::errc() && end != first &&
        std::string_view(end, static_cast<std::size_t>(last - end)).starts_with("kB"))
      return kib * 1024;
  }
  return std::nullopt;
}

std::string first_lines(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t start = 0, kept = 0;
  while (kept < limit && start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t stop = nl == std::string::npos ? text.size() : nl;
    std::size_t len = stop - start;
    if (nl != std::string::npos && len > 0 && text[stop - 1] == '\r') --len;
    // Tests the count and not whether `out` is empty, so empty lines at the start keep their
    // place.
    if (kept > 0) out += '\n';
    out.append(text, start, len);
    ++kept;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return sanitize_utf8(out);
}

Result<FfmpegRunOutcome> run_ffmpeg_transcode(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                              double duration_seconds, const std::function<void(double)>& on_progress,
                                              const std::function<bool()>& cancelled) {
  const double total_us = duration_seconds * 1000000.0;
  FfmpegRunOptions ro;
  ro.record_pid = true;
  // Both pipes are read to their end; only the first lines of stderr are kept.
  ro.process.max_capture = 4u << 20;
  ro.process.should_cancel = cancelled;
  // Kept apart from the percent: it needs no known duration and no callback, and the maximum keeps
  // it from falling when a later line reports less.
  double read_us = 0.0;
  ro.process.on_stdout_line = [&](const std::string& line) {
    if (line.starts_with(kProgressKey)) {
      double v = 0.0;
      const char* first = line.data() + kProgressKey.size();
      if (auto [end, ec] = std::from_chars(first, line.data() + line.size(), v); ec == std::errc() && std::isfinite(v))
        read_us = std::max(read_us, v);
    }
    if (!on_progress) return;
    if (auto p = progress_percent(sanitize_utf8(line), total_us)) on_progress(*p);
  };
  // A trim called from batch work as well as a job: FFmpeg is started under the usual policy.
  const UsualPolicyForFfmpeg usual;
  // `usual` must outlive this call, because the child takes its scheduling policy from the thread
  // that starts it.
  auto run = run_ffmpeg(ffmpeg, args, ro);
  if (!run) return run.failure();
  FfmpegRunOutcome out;
  out.term_signal = run->term_signal;
  // The shell's convention: a child ended by SIGKILL (9) gives 137, so a signal never looks like
  // success.
  out.exit_code = run->term_signal ? 128u + static_cast<std::uint32_t>(run->term_signal)
                                   : static_cast<std::uint32_t>(run->exit_code);
  out.stderr_text = first_lines(ffmpeg_error_lines(run->err));
  out.timing_error = muxer_timing_error(run->err);
  // Searched in the captured stderr and not in the shortened text, as the message may come after
  // the first 50 lines.
  out.disk_full = says_disk_full(run->err);
  if (out.exit_code != 0) out.reason = ffmpeg_failure_reason(run->err);
  out.read_seconds = read_us / 1000000.0;
  out.video_bytes = stats_video_bytes(run->err);
  return out;
}

std::string classify_ffmpeg_failure(const FfmpegRunOutcome& run, const std::string& input_path,
                                    const std::string& original_file_name) {
  // The first matching case wins: input access, then full disk, then memory, then FFmpeg's own
  // words. A blank text gets the general line at the end.
  const std::string& t = run.stderr_text;
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  // A crash of the encoder is the Linux form of the access violation the texts know.
  const bool memory =
      has("malloc") || run.exit_code == 0xC0000005u || run.term_signal == SIGSEGV || has("memory allocation failure");
  if (has("Error opening input") || (has("Invalid argument") && is_cloud_sync_path(input_path)))
    return "The video " + quoted_name(original_file_name) +
           " is stored in the cloud (iCloud/OneDrive/Dropbox) and could not be accessed. Please make sure the file "
           "is downloaded to this device (right-click in File Explorer and choose \"Always keep on this device\") "
           "before compressing.";
  if (run.disk_full || has("No space left on device")) return kDiskFullText;
  if (memory)
    return "Insufficient system memory to complete video compression. Try switching video codec to H.264 or selecting "
           "720p/480p resolution.";
  if (has_non_space(t)) return run.reason.empty() ? t : run.reason;
  return "Video compression failed or was cancelled";
}

// Reaches only an FFmpeg whose pid was recorded in the slot, as run_ffmpeg_transcode asks for; a
// run with record_pid off goes on.
void cancel_video_compression() {
  video_jobs().cancel_all();
  ffmpeg_process_slot().kill();
}

}  // namespace qv
