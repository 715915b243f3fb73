/*
 * Turns the page's trim options into a job for the engine, making sure of FFmpeg first and shaping
 * the engine's result into the command's answer.
 */
#include "commands/video/trim.h"

#include "command_arg_readers.h"
#include "commands/video/ffmpeg_download.h"

namespace qv {

namespace {

// A missing key or a value that is not a number reads as 0.0, so a bad time raises no error here.
double seconds_of(const json& options, const char* key) {
  if (!options.is_object()) return 0.0;
  auto it = options.find(key);
  return it != options.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

Result<json> trim_video(const json& options) {
  // Comes before the options are checked, so an FFmpeg failure is answered even when inputPath is
  // missing too.
  auto ffmpeg = ensure_ffmpeg(nullptr);
  if (!ffmpeg) return ffmpeg.failure();
  auto input_it = options.is_object() ? options.find("inputPath") : options.end();
  if (!options.is_object() || input_it == options.end() || !input_it->is_string())
    return make_error("Missing inputPath");
  TrimJobInput job;
  job.ffmpeg = *ffmpeg;
  job.input_path = input_it->get<std::string>();
  job.start = seconds_of(options, "startTime");
  job.end = seconds_of(options, "endTime");
  if (auto it = options.find("outputPath"); it != options.end() && it->is_string())
    job.output_path = it->get<std::string>();
  return trim_call_answer(trim_video_file(job));
}

namespace cmd {

CommandOutcome trim_video(const CommandRequest& req) { return qv::trim_video(cmd_args::TrimVideo::from(req).options); }

}  // namespace cmd

}  // namespace qv
