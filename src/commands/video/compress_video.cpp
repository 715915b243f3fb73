/*
 * Runs one video job and records its success. The command first refuses files that are not audio
 * or video, then calls the shared compress_video, which fills a VideoJobInput from its arguments
 * and the caller's VideoJobEnv and hands it to the engine. Only a successful result goes on to
 * become a history record and to start the upload pass; a rejected or failed job is returned
 * untouched.
 */
#include "commands/video/compress_video.h"

#include "command_arg_readers.h"
#include "commands/history/history_record.h"
#include "commands/video/ffmpeg_download.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/media_kind.h"
#include "event_names.h"
#include "services/history_store.h"
#include "services/summary_upload.h"
#include "services/user_info.h"

namespace qv {

namespace {

// Exceptions stop here and are only logged, so a progress event that cannot be sent does not break
// off the compression that reports it.
void emit_progress(AppHandle* app, const std::string& name, double percent) {
  if (!app) return;
  try {
    app->emit(event::compression_progress,
              json{{"originalFileName", name}, {"percent", percent}, {"status", "processing"}});
  } catch (const std::exception& e) {
    log_line(std::string("Could not send video progress: ") + e.what());
  } catch (...) { log_line("Could not send video progress"); }
}

}  // namespace

json video_history_batch(const VideoCompressionResult& r, const std::string& user_id, long long now, bool watch_batch) {
  // A negative clock value is raised to 0, because the timestamp is stored unsigned and -1 would
  // turn into a huge number. The same value forms the id, so 1700000000000 gives
  // "batch-vid-1700000000000".
  const long long ms = std::max(now, 0LL);
  json file = json::object();
  file["actualOutputFormat"] = r.actual_output_format;
  file["compressedFilePath"] = r.compressed_file_path;
  file["compressedFileSize"] = r.compressed_file_size;
  file["originalFileName"] = r.original_file_name;
  file["originalFileSize"] = r.original_file_size;
  file["savedPercentage"] = r.saved_percentage;
  // Fixed, because compress_video builds a record only after a success.
  file["status"] = "success";
  HistoryRecord b;
  b.batch_id = "batch-vid-" + std::to_string(ms);
  b.user_id = user_id;
  b.file_count = 1;
  // The batch holds a single file, so its totals and savings are that file's own figures.
  b.total_original_size = r.original_file_size;
  b.total_compressed_size = r.compressed_file_size;
  b.savings_percentage = r.saved_percentage;
  b.watch_batch = watch_batch;
  b.file_types = {r.actual_output_format};
  b.files = json::array({file});
  b.timestamp_ms = static_cast<std::uint64_t>(ms);
  return history_record_json(b);
}

VideoJobAnswer compress_video(AppHandle* app, const std::string& input_path, const std::string& output_folder,
                              const CompressionOptions& options, const std::optional<std::string>& original_path,
                              const VideoJobEnv& env) {
  VideoJobInput job;
  job.input_path = input_path;
  job.output_folder = output_folder;
  job.options = options;
  job.original_path = original_path;
  // claims and cancel are plain pointers that stay the caller's, and either may be null; what they
  // point to must live until the job ends.
  job.claims = env.claims;
  job.cancel = env.cancel;
  job.whole_source = env.whole_source;
  // Passed as a function, so obtaining FFmpeg, which may mean a download, is left to the engine
  // instead of happening before the job starts.
  job.ffmpeg = [app] { return ensure_ffmpeg(app); };
  job.on_progress = [app](const std::string& name, double percent) { emit_progress(app, name, percent); };
  VideoJobAnswer answer = compress_video_file(job);
  // The outer layer is a rejected job, the inner one a file that failed. Both must be checked
  // before the double dereference below.
  if (!answer || !*answer) return answer;
  json record = video_history_batch(**answer, history_user_id(read_user_info()), now_ms(), env.watch_batch);
  // The record is moved into exactly one place: the caller's function when set, otherwise the
  // history store.
  if (env.append_history) env.append_history(std::move(record));
  else append_history_batch(std::move(record));
  // The uploads run one pass at a time; a start during a pass asks for one more.
  spawn_analytics_sync();
  return answer;
}

namespace cmd {

CommandOutcome compress_video(const CommandRequest& req) {
  const auto a = cmd_args::CompressVideo::from(req);
  const std::string& input = a.input_path;
  // The formats table says what the video engine takes; an image or a document is not handed to FFmpeg.
  if (!is_audio_video_file(fs::path(input))) {
    // Linux file names may hold any bytes, so the name is made valid UTF-8 before it goes into the
    // error text.
    const std::string name = sanitize_utf8(fs::path(input).filename().string());
    return make_error("\"" + name + "\" is not a video or sound file");
  }
  return video_call_answer(qv::compress_video(req.app, input, a.output_folder, read_compression_options(a.options)),
                           video_result_name(input));
}

}  // namespace cmd

}  // namespace qv
