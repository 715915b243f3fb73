#include "commands/video/trim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "commands/video/ffmpeg_download.h"
#include "core/fs.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/runner.h"
#include "engine/output/delivery.h"
#include "engine/output/output_paths.h"

namespace qv {

namespace {

double seconds_of(const json& options, const char* key) {
  if (!options.is_object()) return 0.0;
  auto it = options.find(key);
  return it != options.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rounded half away from zero, then held within the unsigned 64-bit range (negative and NaN give 0).
std::string whole_seconds(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return "0";
  if (r >= 18446744073709551616.0) return "18446744073709551615";
  return std::to_string(static_cast<unsigned long long>(r));
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

double trim_duration(double start, double end) { return start < end ? end - start : TRIM_FALLBACK_DURATION; }

std::string trim_default_output_path(const std::string& input_path, double start, double end) {
  const fs::path in(input_path);
  const std::string name = in.filename().string();
  std::string stem = "video", ext = "mp4";
  if (!name.empty() && name != "." && name != ".." && is_valid_utf8(name)) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      stem = name;
    } else {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  // A long stem gives way so the suggested name stays within the folder's name limit.
  const std::string tail = "_trimmed_" + whole_seconds(start) + "s-" + whole_seconds(end) + "s." + ext;
  const std::string file = fitted_name(stem, 0, tail, name_limit(in.parent_path()));
  // A bare name has no folder and stays relative.
  return sanitize_utf8((in.parent_path() / file).string());
}

std::vector<std::string> trim_arguments(double start, double duration, const std::string& input,
                                        const std::string& output, const std::string& container) {
  std::string video = "libx264", audio = "aac";
  if (const ContainerEntry* c = find_container(container)) {
    if (!c->video.empty() && !container_holds(*c, video)) video = std::string(c->video.front());
    if (!c->audio.empty()) audio = std::string(c->audio);
  }
  // The even-size filter: H.264 and 4:2:0 take no odd width or height (a 720x405 clip).
  return {kFfmpegQuietBanner,
          "-y",
          "-ss",
          fixed3(start),
          "-i",
          input,
          "-t",
          fixed3(duration),
          "-vf",
          "scale=trunc(iw/2)*2:trunc(ih/2)*2",
          "-c:v",
          video,
          "-preset",
          "ultrafast",
          "-crf",
          "18",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          audio,
          "-b:a",
          "192k",
          "-avoid_negative_ts",
          "make_zero",
          "-movflags",
          "+faststart",
          output};
}

Result<json> trim_video(const json& options) {
  auto ffmpeg = ensure_ffmpeg(nullptr);
  if (!ffmpeg) return make_error(ffmpeg.error());
  auto input_it = options.is_object() ? options.find("inputPath") : options.end();
  if (!options.is_object() || input_it == options.end() || !input_it->is_string())
    return make_error("Missing inputPath");
  const std::string input = input_it->get<std::string>();
  const double start = seconds_of(options, "startTime");
  const double end = seconds_of(options, "endTime");
  const double duration = trim_duration(start, end);
  if (holds_nul(input)) return make_error(std::string("Invalid path: ") + kNulInPathText);
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return make_error("Video file \"" + input + "\" does not exist");
  // FFmpeg would wait for ever on a FIFO and read a device without end.
  if (!S_ISREG(st.st_mode)) return make_error("Video file \"" + input + "\" is not a regular file");

  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(input), ec);
  auto input_arg = FfmpegFileArg::make(ec ? fs::path(input) : canonical);
  if (!input_arg) return make_error(input_arg.error());

  std::string output = trim_default_output_path(input, start, end);
  if (auto it = options.find("outputPath"); it != options.end() && it->is_string() && !it->get<std::string>().empty())
    output = it->get<std::string>();
  if (holds_nul(output)) return make_error(std::string("Invalid path: ") + kNulInPathText);
  auto failure = [&](const std::string& why) {
    return json{{"error", "Could not write " + sanitize_utf8(output) + ": " + why}, {"success", false}};
  };

  // FFmpeg writes a work file beside the output; only a finished cut takes the output's name.
  const fs::path target = fs::path(ffmpeg_path_arg(fs::path(output)));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string ext = target.has_extension() ? target.extension().string().substr(1) : std::string();
  auto work = make_work_file(folder, target.stem().string(), ext);
  if (!work) return failure(work.error());
  auto output_arg = FfmpegFileArg::make(*work);
  if (!output_arg) {
    ::unlink(work->c_str());
    return make_error(output_arg.error());
  }
  const std::vector<std::string> args =
      trim_arguments(start, duration, input_arg->arg(), output_arg->arg(), to_lower_utf8(ext));

  FfmpegRunOptions ro;
  ro.record_pid = false;  // a trim is not stopped by a cancel of video compression
  Result<ProcessResult> run = make_error("");
  for (int attempt = 0; attempt < 2; ++attempt) {
    run = run_ffmpeg(*ffmpeg, args, ro);
    if (!run || run->success()) break;
  }
  if (!run) {
    ::unlink(work->c_str());
    return make_error(run.error());
  }
  if (!run->success()) {
    ::unlink(work->c_str());
    // FFmpeg's reason, without its description of the streams.
    const std::string err = sanitize_utf8(run->err);
    const std::string why = ffmpeg_error_lines(err);
    return json{{"error", why.empty() ? err : why}, {"success", false}};
  }
  std::string reported = sanitize_utf8(output);
  fs::path landed = target;
  const std::uint64_t written = fs::file_size(*work, ec);
  if (ec || written == 0) {
    ::unlink(work->c_str());  // nothing was written: an older file under the name stays
  } else {
    // An older file under the name is replaced, as asked; a name that was free when the cut
    // began never takes the place of a file that appeared there meanwhile.
    DeliverySpec spec;
    spec.final_path = target;
    struct stat there {};
    spec.replace = ::lstat(target.c_str(), &there) == 0;
    spec.mode_source = fs::path(input);
    auto delivered = deliver_work_file(*work, spec);
    if (!delivered) {
      ::unlink(work->c_str());
      return failure(delivered.error());
    }
    if (*delivered != target) {
      landed = *delivered;
      reported = sanitize_utf8(delivered->string());
    }
  }
  struct stat out {};
  const std::uint64_t size = ::stat(landed.c_str(), &out) == 0 ? static_cast<std::uint64_t>(out.st_size) : 0;
  return json{{"duration", std::isfinite(duration) ? json(duration) : json(nullptr)},
              {"outputPath", reported},
              {"outputSize", size},
              {"success", true}};
}

namespace cmd {

CommandOutcome trim_video(const CommandRequest& req) { return qv::trim_video(req.args["options"]); }

}  // namespace cmd

}  // namespace qv
