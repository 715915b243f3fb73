#include "commands/video/video_commands.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "command_arg_readers.h"
#include "commands/video/ffmpeg_download.h"
#include "core/fs.h"
#include "core/text.h"
#include "engine/cloud_files.h"
#include "engine/video/transcode.h"

namespace qv {

namespace {

// The path's last component as valid text; none for "", "/", "." and "..".
std::optional<std::string> file_name_of(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

Result<VideoMetadata> get_video_metadata(const std::string& path) {
  if (is_cloud_placeholder(path))
    return make_error("Video file " + quoted_name(file_name_of(path).value_or(path)) +
                      " is stored in the cloud (iCloud/OneDrive/Dropbox) and has not been downloaded locally.");
  // FFmpeg would wait for ever on a FIFO and read a device without end.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return make_error("Video file " + quoted_name(path) + " is not a regular file");
  auto ffmpeg = ensure_ffmpeg(nullptr);
  if (!ffmpeg) return ffmpeg.failure();
  return probe_video(*ffmpeg, path);
}

namespace cmd {

CommandOutcome get_video_metadata(const CommandRequest& req) {
  auto m = qv::get_video_metadata(cmd_args::GetVideoMetadata::from(req).file_path);
  if (!m) return m.failure();
  // A playlist's facts would be those of the files it names.
  if (auto why = input_refusal(*m)) return make_error(*why);
  return video_metadata_json(*m);
}

CommandOutcome cancel_video_compression(const CommandRequest&) {
  qv::cancel_video_compression();
  return json(true);
}

}  // namespace cmd

}  // namespace qv
