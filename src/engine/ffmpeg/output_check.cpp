#include "engine/ffmpeg/output_check.h"

#include <chrono>
#include <string_view>

#include "core/fs.h"
#include "engine/ffmpeg/runner.h"

namespace qv {

std::string first_stream_codec(const std::string& description, StreamKind kind) {
  const std::string_view marker = kind == StreamKind::Video ? ": Video: " : ": Audio: ";
  std::size_t start = 0;
  while (start < description.size()) {
    std::size_t nl = description.find('\n', start);
    std::string_view line(description.data() + start, (nl == std::string::npos ? description.size() : nl) - start);
    // Only the input's streams: the output side describes what the check itself writes.
    if (line.substr(0, 8) == "Output #" || line.substr(0, 15) == "Stream mapping:") break;
    if (line.find("Stream #") != std::string_view::npos) {
      if (size_t at = line.find(marker); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + marker.size());
        size_t end = rest.find_first_of(" ,(\r");
        return std::string(rest.substr(0, end));
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return "";
}

Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec, const std::function<bool()>& cancelled) {
  auto input = FfmpegFileArg::make(file);
  if (!input) return make_error(input.error());
  const bool video = kind == StreamKind::Video;
  // One frame decoded to checksums on stdout: a line for each frame that decoded.
  FfmpegRunOptions ro;
  ro.record_pid = false;  // never the encode a cancel ends; `cancelled` stops it
  ro.process.should_cancel = cancelled;
  ro.process.timeout = std::chrono::minutes(2);
  ro.process.max_capture = 1u << 20;
  auto run = run_ffmpeg(ffmpeg,
                        {kFfmpegQuietBanner, "-i", input->arg(), "-map", video ? "0:v:0" : "0:a:0",
                         video ? "-frames:v" : "-frames:a", "1", "-f", "framecrc", "-"},
                        ro);
  if (!run) return make_error(run.error());
  if (run->cancelled) return make_error("cancelled", ErrorKind::Cancelled);
  const std::string err = sanitize_utf8(run->err);
  const std::string found = first_stream_codec(err, kind);
  const char* what = video ? "video" : "audio";
  if (found.empty()) return make_error(std::string("The output holds no ") + what + " stream");
  if (found != codec) return make_error("The output's " + std::string(what) + " stream is " + found + ", not " + codec);
  std::size_t frames = 0;
  std::size_t start = 0;
  const std::string& out = run->out;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (out[start] != '#' && nl != start) ++frames;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!run->success() || frames == 0) {
    std::string why = ffmpeg_error_lines(err);
    if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    return make_error("The output's " + std::string(what) + " stream does not decode" +
                      (why.empty() ? "" : ": " + why));
  }
  return {};
}

}  // namespace qv
