#include "commands/video/thumbnail.h"

#include <cstdio>

#include "command_arg_readers.h"
#include "core/base64.h"
#include "core/fs.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/locator.h"
#include "engine/ffmpeg/runner.h"
#include "engine/routes/ffmpeg_decode.h"
#include "engine/video/probe.h"

namespace qv {

std::optional<std::string> generate_thumbnail(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;  // a FIFO or a device would hold FFmpeg
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::nullopt;
  // The reader the frame is read with is the probe's (the page's, as a rule, kept by the probe):
  // a playlist or a list of other files under a video's name gives no picture at all.
  std::optional<VideoMetadata> probe;
  if (auto m = probe_video(*ffmpeg, path); m.ok()) probe = *m;
  if (probe && input_refusal(*probe)) return std::nullopt;
  // A file of its own in our private folder: calls never share one, and no
  // planted link in the shared temporary folder can redirect the write.
  auto tmp = unique_temp_path(kThumbnailPrefix, "jpg");
  if (!tmp) return std::nullopt;
  TempFileGuard guard(*tmp);
  auto input = FfmpegFileArg::make(path);
  auto output = FfmpegFileArg::make(*tmp);
  if (!input || !output) return std::nullopt;
  FfmpegRunOptions ro;
  ro.record_pid = false;  // a cancel of video work never stops a thumbnail
  auto frame_at = [&](const std::string& at) -> std::optional<std::string> {
    std::vector<std::string> args = {"-y", "-ss", at};
    const auto in = guarded_input(InputKind::Video, input->arg(), probe ? probe->reader : std::string());
    args.insert(args.end(), in.begin(), in.end());
    args.insert(args.end(), {"-vframes", "1", "-q:v", "2", output->arg()});
    auto run = run_ffmpeg(*ffmpeg, args, ro);
    // The exit status is not judged: the image FFmpeg left is the outcome.
    if (!run) return std::nullopt;
    return read_file(*tmp);
  };
  auto bytes = frame_at("00:00:01");
  // A clip shorter than a second has no frame there: its middle one stands for it.
  if ((!bytes || bytes->empty()) && probe && probe->duration > 0 && probe->duration < 1.0) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", probe->duration / 2);
    if (auto again = frame_at(at); again && !again->empty()) bytes = again;
  }
  if (!bytes) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*bytes);
}

namespace cmd {

CommandOutcome generate_thumbnail(const CommandRequest& req) {
  auto url = qv::generate_thumbnail(cmd_args::GenerateThumbnail::from(req).file_path);
  return url ? json(*url) : json(nullptr);
}

}  // namespace cmd

}  // namespace qv
