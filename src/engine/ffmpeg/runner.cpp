/*
 * Prepares paths for FFmpeg, runs it as a child process and reduces its stderr to the lines that
 * explain a failure. A caller makes an FfmpegFileArg for a path, puts its arg() in the argument
 * list and keeps the object alive until the child has ended, because its destructor removes the
 * link FFmpeg may be reading or writing through. run_ffmpeg() puts the program ahead of the
 * arguments and, when asked, records the child's pid in the shared process slot between the start
 * and exit hooks. ffmpeg_error_lines() works on text alone and can be called at any time.
 */
#include "engine/ffmpeg/runner.h"

#include "core/fs.h"
#include "core/process_slot.h"
#include "core/random.h"
#include "core/text.h"

namespace qv {

namespace {

// Answers true for a line to drop. A line no test recognises counts as an error, so an unfamiliar
// harmless message is shown rather than a real reason lost.
bool informational_line(std::string_view l) {
  // Has to come first: it also catches the empty line, on which front() below would be undefined.
  if (l.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  if (l.front() == ' ' || l.front() == '\t') return true;  // stream descriptions, metadata, build flags
  static constexpr std::string_view kStarts[] = {"Input #",        "Output #",       "Stream mapping:", "Press [q]",
                                                 "frame=",         "size=",          "video:",          "Svt[info]",
                                                 "x265 [info]",    "encoded ",       "ffmpeg version",  "built with ",
                                                 "configuration:", "Guessed Channel"};
  for (auto p : kStarts)
    if (l.starts_with(p)) return true;
  if (l.find("misdetection possible") != std::string_view::npos) return true;  // a guess, not the reason
  // "[<encoder> @ 0x55d0] using cpu capabilities: ..." and the closing statistics of an encoder.
  if (l.front() == '[') {
    const size_t close = l.find("] ");
    if (close == std::string_view::npos || l.substr(0, close).find(" @ 0x") == std::string_view::npos) return false;
    // "[libx264 @ 0x55d0] profile High" leaves "profile High" and is dropped; a text that starts
    // with none of the notes is kept.
    const std::string_view rest = l.substr(close + 2);
    static constexpr std::string_view kNotes[] = {"using cpu capabilities",
                                                  "profile ",
                                                  "264 - core",
                                                  "Qavg:",
                                                  "frame I:",
                                                  "frame P:",
                                                  "frame B:",
                                                  "mb I ",
                                                  "mb P ",
                                                  "mb B ",
                                                  "8x8 transform",
                                                  "coded y",
                                                  "i16 ",
                                                  "i8 ",
                                                  "i4 ",
                                                  "Weighted P",
                                                  "ref P ",
                                                  "ref B ",
                                                  "kb/s:",
                                                  "consecutive B-frames",
                                                  "direct mvs",
                                                  "final ratefactor",
                                                  "v1."};
    for (auto n : kNotes)
      if (rest.starts_with(n)) return true;
  }
  return false;
}

}  // namespace

std::string ffmpeg_error_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t stop = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, stop - start);
    // Goes before the search for "\r" below, which would otherwise find this final one and cut the
    // whole line away.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A status line rewritten in place with "\r" holds the last update after its last "\r".
    if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (!informational_line(line)) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    // The last line may lack a newline; going on would wrap npos + 1 to 0 and read the text again
    // without end.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string ffmpeg_path_arg(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = fs::current_path(ec) / p;
  // Works on the text alone, so an output file need not exist yet: "/v/./a/../b.mp4" becomes
  // "/v/b.mp4".
  return abs.lexically_normal().string();
}

Result<FfmpegFileArg> FfmpegFileArg::make(const fs::path& p) {
  FfmpegFileArg out;
  out.arg_ = ffmpeg_path_arg(p);
  if (out.arg_.find('%') == std::string::npos) return out;

  auto dir = private_temp_dir();
  if (!dir) return make_error("Cannot prepare " + quoted_name(out.arg_) + " for FFmpeg: " + dir.error(), dir.failure());
  std::string ext;
  // A '%' in the extension would bring the problem back through the link: ".m%p4" becomes ".mp4".
  for (char c : fs::path(out.arg_).extension().string())
    if (c != '%') ext += c;
  fs::path link = *dir / ("ffmpeg-" + random_hex(16) + ext);
  if (link.string().find('%') != std::string::npos)
    return make_error("Cannot prepare " + quoted_name(out.arg_) + " for FFmpeg: the temporary folder name holds '%'");
  std::error_code ec;
  // The target may be missing, as an output is before its encode; being absolute, it resolves from
  // the link's folder.
  fs::create_symlink(out.arg_, link, ec);
  if (ec) return make_error("Cannot prepare " + quoted_name(out.arg_) + " for FFmpeg: " + os_error_text(ec));
  out.arg_ = link.string();
  // Set only once the link exists, so the error returns above leave the destructor nothing to
  // remove.
  out.link_ = std::move(link);
  return out;
}

FfmpegFileArg::FfmpegFileArg(FfmpegFileArg&& o) noexcept : arg_(std::move(o.arg_)), link_(std::move(o.link_)) {
  // A moved-from path has no guaranteed value; left filled, the old object's destructor would
  // delete the link the new one still uses.
  o.link_.clear();
}

FfmpegFileArg::~FfmpegFileArg() {
  if (link_.empty()) return;
  std::error_code ec;
  // Removes the link itself, not the file it points to; a failure is ignored, as a destructor
  // cannot report it.
  fs::remove(link_, ec);
}

Result<ProcessResult> run_ffmpeg(const fs::path& program, const std::vector<std::string>& args,
                                 const FfmpegRunOptions& opts) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(ffmpeg_path_arg(program));
  argv.insert(argv.end(), args.begin(), args.end());

  ProcessOptions po = opts.process;
  // Both hooks hold this by reference, so they must not be called after this function returns.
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
      // Still 0 when the start hook never ran, and then the slot is left alone.
      if (started > 0) ffmpeg_process_slot().clear(started);
      if (inner_exit) inner_exit();
    };
  }
  return run_process(argv, po);
}

}  // namespace qv
