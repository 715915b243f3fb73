#include "engine/ffmpeg/output_check.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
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

namespace {

constexpr auto kFrameTimeout = std::chrono::minutes(2);
constexpr auto kWholeTimeout = std::chrono::minutes(360);

// Every stream decoded to its end and dropped (subtitles are read, not drawn), or the first frame
// of the one stream that counts. The level tags tell FFmpeg's error lines (a frame that does not
// decode, timestamps no reader can order) from its description of the file, which names the codecs.
std::vector<std::string> read_back_args(StreamKind kind, bool whole, const std::vector<std::string>& input) {
  const bool video = kind == StreamKind::Video;
  std::vector<std::string> args = {kFfmpegQuietBanner, "-nostats", "-loglevel", "level+info"};
  // One frame needs no decoder threads: starting one a core (and their frame buffers) took about
  // as long as FFmpeg's own start, and beside other programs longer still.
  if (!whole) args.insert(args.end(), {"-threads", "1"});
  args.insert(args.end(), input.begin(), input.end());
  if (whole) args.insert(args.end(), {"-map", "0", "-c:s", "copy", "-c:d", "copy", "-f", "null", "-"});
  else
    // Nor do the filter graph and the checksum's encoder, which start a pool of threads each.
    args.insert(args.end(), {"-map", video ? "0:v:0" : "0:a:0", video ? "-frames:v" : "-frames:a", "1",
                             "-filter_threads", "1", "-threads", "1", "-f", "framecrc", "-"});
  return args;
}

Result<void> judge_read_back(const Result<ProcessResult>& run, StreamKind kind, const std::string& codec, bool whole) {
  if (!run) return run.failure();
  if (run->cancelled) return make_error("cancelled", ErrorKind::Cancelled);
  const bool video = kind == StreamKind::Video;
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

FfmpegRunOptions read_back_options(const std::function<bool()>& cancelled) {
  FfmpegRunOptions ro;
  ro.record_pid = false;  // never the encode a cancel ends; `cancelled` stops it
  ro.process.should_cancel = cancelled;
  ro.process.max_capture = 1u << 20;
  return ro;
}

// The line of FFmpeg's concat list naming `arg`: quoted, a quote in it as '\'', and as a "file:"
// address, which the list's own address ("pipe:0") would otherwise be put in front of. None for a
// name with a line break, which would end the line.
std::optional<std::string> concat_list_line(const std::string& arg) {
  if (arg.find_first_of("\n\r") != std::string::npos) return std::nullopt;
  std::string line = "file 'file:";
  for (char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
  line += "'\n";
  return line;
}

}  // namespace

Result<void> check_output_stream(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                 StreamKind kind, const std::string& codec, const std::function<bool()>& cancelled,
                                 bool whole) {
  auto input = FfmpegFileArg::make(file);
  if (!input) return input.failure();
  FfmpegRunOptions ro = read_back_options(cancelled);
  ro.process.timeout = whole ? kWholeTimeout : kFrameTimeout;
  return judge_read_back(run_ffmpeg(ffmpeg, read_back_args(kind, whole, {"-i", input->arg()}), ro), kind, codec, whole);
}

OutputReadBack::OutputReadBack(const std::filesystem::path& ffmpeg, StreamKind kind, std::string codec,
                               std::function<bool()> cancelled, bool whole)
    : ffmpeg_(ffmpeg), kind_(kind), codec_(std::move(codec)), cancelled_(std::move(cancelled)), whole_(whole) {
  if (whole_) return;
  // A socket rather than a pipe: its write can refuse SIGPIPE where FFmpeg has already gone.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int theirs = fds[1];
  if (theirs <= 2) {  // our stdin, stdout or stderr were closed; the child gets no number of those
    theirs = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    ::close(fds[1]);
  }
  if (theirs < 0) {
    ::close(fds[0]);
    return;
  }
  list_fd_ = fds[0];
  // The concat reader takes the list from stdin, reading it to its end before it opens the file.
  const std::vector<std::string> input = {
      "-nostdin",  "-f", "concat", "-safe", "0", "-auto_convert", "0", "-protocol_whitelist",
      "file,pipe", "-i", "pipe:0"};
  FfmpegRunOptions ro = read_back_options([this] {
    const std::int64_t deadline = deadline_ns_.load();
    if (deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > deadline) {
      timed_out_ = true;
      return true;
    }
    return cancelled_ && cancelled_();
  });
  ro.process.stdin_fd = theirs;
  ro.process.on_start = [this](pid_t pid) {
    std::lock_guard<std::mutex> l(pid_mu_);
    pid_ = pid;
  };
  ro.process.on_exit = [this] {
    std::lock_guard<std::mutex> l(pid_mu_);
    pid_ = 0;
  };
  try {
    waiter_ = std::thread([this, ro = std::move(ro), args = read_back_args(kind_, false, input), theirs] {
      auto run = run_ffmpeg(ffmpeg_, args, ro);
      ::close(theirs);
      run_.emplace(std::move(run));
    });
  } catch (const std::system_error&) {
    ::close(theirs);
    ::close(list_fd_);
    list_fd_ = -1;
  }
}

OutputReadBack::~OutputReadBack() { abandon(); }

void OutputReadBack::abandon() {
  if (!waiter_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(pid_mu_);
    if (pid_ > 0) kill_process_group(pid_);
  }
  ::close(list_fd_);
  list_fd_ = -1;
  waiter_.join();
}

Result<void> OutputReadBack::check(const std::filesystem::path& file) {
  if (!waiter_.joinable()) return check_output_stream(ffmpeg_, file, kind_, codec_, cancelled_, whole_);
  auto input = FfmpegFileArg::make(file);
  if (!input) {
    abandon();
    return input.failure();
  }
  const auto line = concat_list_line(input->arg());
  if (!line) {
    abandon();
    return check_output_stream(ffmpeg_, file, kind_, codec_, cancelled_, whole_);
  }
  deadline_ns_ = (std::chrono::steady_clock::now() + kFrameTimeout).time_since_epoch().count();
  // What FFmpeg did not take (it ended early) shows in its answer.
  for (std::size_t at = 0; at < line->size();) {
    const ssize_t n = ::send(list_fd_, line->data() + at, line->size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(list_fd_);
  list_fd_ = -1;
  // A file that passes is synced before it takes its name: its bytes go to the disk meanwhile.
  if (UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0)
    ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  waiter_.join();
  Result<ProcessResult> run = std::move(*run_);
  if (run && timed_out_) {
    run->cancelled = false;
    run->timed_out = true;
  }
  return judge_read_back(run, kind_, codec_, false);
}

}  // namespace qv
