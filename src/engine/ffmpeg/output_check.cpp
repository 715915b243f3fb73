#include "engine/ffmpeg/output_check.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/runner.h"

namespace qv {

namespace {

// The level tag FFmpeg puts into a line with "-loglevel level+": "[error] " at
// its start, or after the "[component @ 0x...] " prefix. Empty when none.
std::string_view level_of(std::string_view line, std::size_t& at, std::size_t& len) {
  std::size_t from = 0;
  if (line.substr(0, 1) == "[") {
    const std::size_t close = line.find("] ");
    if (close != std::string_view::npos && line.substr(0, close).find(" @ ") != std::string_view::npos)
      from = close + 2;
  }
  static constexpr std::string_view kLevels[] = {"quiet", "panic",   "fatal", "error", "warning",
                                                 "info",  "verbose", "debug", "trace"};
  for (auto l : kLevels) {
    if (line.size() >= from + l.size() + 3 && line[from] == '[' && line.substr(from + 1, l.size()) == l &&
        line.substr(from + 1 + l.size(), 2) == "] ") {
      at = from;
      len = l.size() + 3;
      return line.substr(from + 1, l.size());
    }
  }
  return {};
}

}  // namespace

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

std::string tagged_error_lines(const std::string& text, std::string* description) {
  std::string errors;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t at = 0, len = 0;
    const std::string_view level = level_of(line, at, len);
    std::string plain(line.substr(0, at));
    plain.append(line.substr(at + len));
    if (level == "error" || level == "fatal" || level == "panic") {
      if (!errors.empty()) errors += '\n';
      errors += plain;
    } else if (description) {
      *description += plain;
      *description += '\n';
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return errors;
}

bool reader_rebuilds_timing(const std::string& c) {
  const ContainerEntry* row = find_container(c);
  return row && row->untimed_frames;
}

Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec, const std::function<bool()>& cancelled,
                                 bool whole) {
  auto input = FfmpegFileArg::make(file);
  if (!input) return input.failure();
  const bool video = kind == StreamKind::Video;
  // Every stream decoded to its end and dropped; subtitles are read, not drawn. The level
  // tags tell FFmpeg's error lines (a frame that does not decode, timestamps no reader
  // can order) from its description of the file, which names the codecs.
  FfmpegRunOptions ro;
  ro.record_pid = false;  // never the encode a cancel ends; `cancelled` stops it
  ro.process.should_cancel = cancelled;
  ro.process.timeout = whole ? std::chrono::minutes(360) : std::chrono::minutes(2);
  ro.process.max_capture = 1u << 20;
  std::vector<std::string> args = {kFfmpegQuietBanner, "-nostats", "-loglevel", "level+info"};
  // One frame needs no decoder threads: starting one a core (and their frame buffers) took about
  // as long as FFmpeg's own start, and beside other programs longer still.
  if (!whole) args.insert(args.end(), {"-threads", "1"});
  args.insert(args.end(), {"-i", input->arg()});
  if (whole) args.insert(args.end(), {"-map", "0", "-c:s", "copy", "-c:d", "copy", "-f", "null", "-"});
  else
    args.insert(args.end(),
                {"-map", video ? "0:v:0" : "0:a:0", video ? "-frames:v" : "-frames:a", "1", "-f", "framecrc", "-"});
  auto run = run_ffmpeg(ffmpeg, args, ro);
  if (!run) return run.failure();
  if (run->cancelled) return make_error("cancelled", ErrorKind::Cancelled);
  std::string description;
  const std::string errors = tagged_error_lines(sanitize_utf8(run->err), &description);
  const std::string found = first_stream_codec(description, kind);
  const char* what = video ? "video" : "audio";
  if (found.empty()) return make_error(std::string("The output holds no ") + what + " stream");
  if (found != codec) return make_error("The output's " + std::string(what) + " stream is " + found + ", not " + codec);
  // The one frame's checksum line on stdout: a frame decoded.
  bool decoded = whole;
  for (std::size_t at = 0; !decoded && at < run->out.size();) {
    const std::size_t nl = run->out.find('\n', at);
    if (run->out[at] != '#' && nl != at) decoded = true;
    at = nl == std::string::npos ? run->out.size() : nl + 1;
  }
  if (!run->success() || !errors.empty() || !decoded) {
    std::string why = errors;
    if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    // "[null @ 0x55d0] Application provided ...": the component's address says nothing.
    if (why.substr(0, 1) == "[")
      if (auto close = why.find("] "); close != std::string::npos) why.erase(0, close + 2);
    const std::string what_failed = whole ? std::string("The output does not decode whole")
                                          : "The output's " + std::string(what) + " stream does not decode";
    return make_error(what_failed + (why.empty() ? "" : ": " + why));
  }
  return {};
}

}  // namespace qv
