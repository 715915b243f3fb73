#pragma once
// Whether a file FFmpeg wrote is whole: FFmpeg reads it back and decodes it,
// and its first video (or audio) stream must be of the codec that was asked for. An exit status of 0 proves neither:
// FFmpeg writes H.265 into AVI without a codec tag, and nothing decodes that stream; and an MPEG program stream can
// hold frames whose timestamps no reader recovers.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/subprocess.h"

namespace qv {

enum class StreamKind { Video, Audio };

// The codec of the first stream of `kind` in FFmpeg's description of its
// input ("Stream #0:0: Video: hevc (Main) ..." gives "hevc"); empty when none.
std::string first_stream_codec(const std::string& description, StreamKind kind);

// FFmpeg's stderr written with "-loglevel level+...": the lines it tagged as an
// error ("[null @ 0x..] [error] Application provided invalid ..."), without
// the tag, joined by "\n"; and the rest, untagged, in `description`.
std::string tagged_error_lines(const std::string& stderr_text, std::string* description = nullptr);

// Whether a reader of `container` (a lower-case extension) must rebuild the
// timing of frames the file does not time itself: MPEG program streams time
// only the first frame that starts in each packet, AVI none. Where every frame
// is timed, the muxer's own complaints during the encode show what a reader
// would meet, and a decode of the first frame is enough.
bool reader_rebuilds_timing(const std::string& container);

// Nothing when the first stream of `kind` is of `codec` (FFmpeg's name: "h264",
// "hevc", "vp9", "av1", "gif", "aac", ...) and decodes without an
// error line: with `whole`, every stream of the file to its end, else its first
// frame. Else the reason in one line (FFmpeg's first error line). An error too
// when FFmpeg cannot be started or `cancelled` answers true.
Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec, const std::function<bool()>& cancelled = {},
                                 bool whole = true);

// check_output_stream() for a file still being written. Where only the first frame is decoded,
// FFmpeg starts at once: it loads its libraries and sets itself up beside the encode (three
// quarters of the check's processor time), then waits on a pipe for the file's name, which
// check() hands it when the file is whole. A whole decode starts in check(). Going before check()
// ends the waiting FFmpeg.
class OutputReadBack {
 public:
  OutputReadBack(const std::filesystem::path& ffmpeg, StreamKind kind, std::string codec,
                 std::function<bool()> cancelled, bool whole);
  ~OutputReadBack();
  OutputReadBack(const OutputReadBack&) = delete;
  OutputReadBack& operator=(const OutputReadBack&) = delete;

  // As check_output_stream(ffmpeg, file, kind, codec, cancelled, whole); once only. Where FFmpeg
  // was started ahead, the file's write-back to the disk starts beside the check.
  Result<void> check(const std::filesystem::path& file);

 private:
  void abandon();

  std::filesystem::path ffmpeg_;
  StreamKind kind_;
  std::string codec_;
  std::function<bool()> cancelled_;
  bool whole_;
  int list_fd_ = -1;  // our end of FFmpeg's stdin; -1 when nothing was started ahead
  std::thread waiter_;
  std::optional<Result<ProcessResult>> run_;
  std::mutex pid_mu_;
  pid_t pid_ = 0;                             // while the child is unreaped
  std::atomic<std::int64_t> deadline_ns_{0};  // the check's time-out, from when it has the file
  std::atomic<bool> timed_out_{false};
};

}  // namespace qv
