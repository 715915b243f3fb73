#include "commands/compression/batch_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/compression/batch_output_folder.h"
#include "commands/compression/batch_pool.h"
#include "commands/compression/batch_record.h"
#include "commands/compression/batch_shared.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/saved_percent.h"
#include "engine/media_kind.h"
#include "engine/video/transcode.h"
#include "engine/video/video_job.h"
#include "event_names.h"
#include "services/history_store.h"
#include "services/summary_upload.h"
#include "services/user_info.h"

namespace qv {

void emit_progress(AppHandle* app, const json& payload) {
  if (!app) return;
  try {
    app->emit(event::compression_progress, payload);
  } catch (const std::exception& e) {
    log_line(std::string("Could not send compression progress: ") + e.what());
  } catch (...) { log_line("Could not send compression progress"); }
}

BatchHooks default_batch_hooks() {
  BatchHooks h;
  h.compress_image = [](const CompressionJob& job, const std::string& out, const CompressFileEnv& env) {
    std::optional<std::string> original;
    if (job.hydrated_path) original = job.source_path;
    return compress_file(job.input_path, job.name, out, job.options, original, env);
  };
  h.compress_video = [](AppHandle* app, const CompressionJob& job, const std::string& out, const VideoJobEnv& env) {
    std::optional<std::string> source;
    if (job.hydrated_path) source = job.source_path;
    return compress_video(app, job.input_path, out, job.options, source, env);
  };
  h.read_user = [] { return read_user_info(); };
  h.append_history = [](json record) { append_history_batch(std::move(record)); };
  h.start_upload = [] { spawn_analytics_sync(); };
  return h;
}

namespace {

// Jobs: one for each entry, images and PDFs for the pool, videos for the video task. Answers
// each entry's size, which a file the cancel leaves counts.
std::vector<std::uint64_t> make_jobs(BatchShared& s, const std::vector<FileEntry>& entries,
                                     const BatchOptions& options) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    CompressionJob job;
    job.name = e.name;
    job.source_path = e.path;
    job.hydrated_path = e.hydrated_path;
    job.input_path = e.hydrated_path ? *e.hydrated_path : e.path;
    job.index = i;
    job.options = job_options(options, e);
    job.video = is_video_extension(fs::path(job.source_path)) || is_video_extension(fs::path(job.name));
    if (!job.video && job.options.keep_timestamps) {
      // The job's estimate reads the file's header; its times are taken first.
      if (job.hydrated_path) job.source_times = read_file_times(fs::path(job.source_path));
      if (!job.source_times) job.source_times = read_file_times(fs::path(job.input_path));
    }
    std::uint64_t size = 0;
    if (e.size) {
      size = *e.size;
    } else {
      std::error_code ec;
      auto len = fs::file_size(fs::path(job.input_path), ec);
      if (!ec) size = len;
    }
    sizes.push_back(size);
    // No output of the batch ever takes the place of one of its sources.
    if (!job.source_path.empty()) (void)s.claims.claim(fs::path(job.source_path));
    (job.video ? s.video_jobs : s.image_jobs).push_back(std::move(job));
  }
  return sizes;
}

BatchFileOutcome outcome_for(const CompressionJob& job) {
  BatchFileOutcome o;
  o.index = job.index;
  o.name = job.name;
  o.source_path = job.source_path;
  return o;
}

template <class R>
BatchFileOutcome delivered(const CompressionJob& job, R result) {
  BatchFileOutcome o = outcome_for(job);
  o.status = result.skipped ? BatchFileStatus::KeptUnchanged : BatchFileStatus::Succeeded;
  o.original_size = result.original_file_size;
  o.compressed_size = result.compressed_file_size;
  o.result = std::move(result);
  return o;
}

BatchFileOutcome failed(const CompressionJob& job, const Error& error) {
  BatchFileOutcome o = outcome_for(job);
  o.error = error.text;
  o.error_kind = error.kind;
  return o;
}

// An image's answer and a video file's outcome alike: what it delivered, or why it failed;
// none for a failure the cancel caused, which ends the receiving.
template <class R>
std::optional<BatchFileOutcome> settled(const BatchShared& s, const CompressionJob& job, const Result<R>& r) {
  if (r.ok()) return delivered(job, *r);
  if (s.token.cancelled()) return std::nullopt;
  BatchFileOutcome o = failed(job, r.failure());
  // A failed video is entered as its own record.
  if constexpr (std::is_same_v<R, VideoCompressionResult>)
    o.result = VideoFailureRecord{video_result_name(job.source_path), r.failure()};
  return o;
}

// The outcome a job's answer stands for. A video job that could not be taken up leaves only
// its text, as a failed image does.
std::optional<BatchFileOutcome> outcome_of(const BatchShared& s, const JobMessage& msg) {
  if (const auto* file = std::get_if<Result<FileCompressionResult>>(&msg.answer)) return settled(s, *msg.job, *file);
  const auto& video = std::get<VideoJobAnswer>(msg.answer);
  if (video.ok()) return settled(s, *msg.job, *video);
  if (s.token.cancelled()) return std::nullopt;
  return failed(*msg.job, video.failure());
}

void announce(AppHandle* app, const BatchFileOutcome& o, std::uint64_t completed, std::size_t n) {
  if (o.delivered()) {
    json done{{"actualOutputFormat", o.output_format()},
              {"completed", completed},
              {"compressedFilePath", o.output_path()},
              {"compressedFileSize", o.compressed_size},
              {"durationMs", o.duration_ms()},
              {"originalFileName", o.name},
              {"percent", 100},
              {"reason", o.reason()},
              {"skipped", o.status == BatchFileStatus::KeptUnchanged},
              {"sourcePath", o.source_path},
              {"status", "Done"},
              {"total", n}};
    if (o.target_size_missed()) done["targetSizeMissed"] = true;
    emit_progress(app, done);
    return;
  }
  // A failed video's own record may carry no text.
  const bool video_record = std::holds_alternative<VideoFailureRecord>(o.result);
  emit_progress(app,
                json{{"completed", completed},
                     {"errorMessage", video_record && o.error.empty() ? std::string("Compression failed") : o.error},
                     {"originalFileName", o.name},
                     {"percent", 100},
                     {"sourcePath", o.source_path},
                     {"status", "error"},
                     {"total", n}});
}

// Receive: each outcome as it arrives, until every job has answered or the batch
// is cancelled; later messages are discarded.
std::vector<BatchFileOutcome> receive_outcomes(BatchShared& s, std::size_t n) {
  std::vector<BatchFileOutcome> got;
  std::uint64_t completed = 0;
  for (;;) {
    if (s.token.cancelled()) break;
    JobMessage msg;
    auto wait = s.channel.receive_for(std::chrono::milliseconds(PROGRESS_TICK_MS), msg);
    if (wait == Channel<JobMessage>::Wait::TimedOut) continue;
    if (wait == Channel<JobMessage>::Wait::Closed) break;
    if (s.token.cancelled()) break;
    completed += 1;
    std::optional<BatchFileOutcome> o = outcome_of(s, msg);
    if (!o) break;
    announce(s.app, *o, completed, n);
    got.push_back(std::move(*o));
  }
  s.channel.close_and_discard();
  // The list's order, whatever order the pool finished them in.
  std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return got;
}

// Finish: the totals, the end event, the files the cancel left, and the history record.
BatchOutcome finish_batch(BatchShared& s, std::vector<BatchFileOutcome> files, const std::vector<FileEntry>& entries,
                          const std::vector<std::uint64_t>& sizes, std::chrono::steady_clock::time_point start) {
  BatchOutcome o;
  o.file_count = entries.size();
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.cancelled = s.token.cancelled();
  for (const auto& f : files) {
    if (f.delivered()) o.succeeded += 1;
    if (f.status == BatchFileStatus::KeptUnchanged) o.skipped += 1;
    if (f.status == BatchFileStatus::Failed) o.failed += 1;
    if (f.target_size_missed()) o.target_missed += 1;
  }
  const std::size_t n = o.file_count;
  if (o.cancelled) {
    emit_progress(s.app, json{{"completed", o.succeeded}, {"percent", 0}, {"status", "cancelled"}, {"total", n}});
    // Unfinished files are matched by their index, so files sharing a name are all accounted for.
    std::vector<bool> received(n, false);
    for (const auto& f : files) received[f.index] = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (received[i]) continue;
      BatchFileOutcome c;
      c.status = BatchFileStatus::Cancelled;
      c.index = i;
      c.name = entries[i].name;
      c.source_path = entries[i].path;
      c.error = kBatchCancelledText;
      c.error_kind = ErrorKind::Cancelled;
      c.original_size = c.compressed_size = sizes[i];
      files.push_back(std::move(c));
    }
  } else {
    emit_progress(s.app, json{{"completed", o.succeeded},
                              {"current", n},
                              {"failed", o.failed},
                              {"percent", 100.0},
                              {"progress", 100.0},
                              {"status", "complete"},
                              {"total", n}});
  }
  for (const auto& f : files) {
    o.original_size += f.original_size;
    o.compressed_size += f.compressed_size;
  }
  o.saved_percentage = saved_percent_tenths(o.original_size, o.compressed_size);
  o.files = std::move(files);
  o.batch_id = next_batch_id();

  const BatchHooks& hooks = s.hooks;
  const std::string user = history_user_id(hooks.read_user ? hooks.read_user() : std::nullopt);
  json record = history_record_json(batch_history_record(o, user, hooks.recorded_as_watched, now_ms()));
  if (hooks.append_history) hooks.append_history(std::move(record));
  if (hooks.start_upload) hooks.start_upload();
  return o;
}

}  // namespace

Result<BatchOutcome> run_batch(AppHandle* app, const std::vector<FileEntry>& given, const std::string& output_folder,
                               const json& compression_options, const BatchHooks& hooks) {
  return run_batch(app, given, output_folder, read_batch_options(compression_options), hooks);
}

Result<BatchOutcome> run_batch(AppHandle* app, const std::vector<FileEntry>& given, const std::string& output_folder,
                               const BatchOptions& options, const BatchHooks& hooks) {
  const std::vector<FileEntry> entries = batch_inputs(given, output_folder, options.read);
  if (entries.empty()) return BatchOutcome{};
  prepare_output_folder(entries, output_folder, options.read);

  const auto start = std::chrono::steady_clock::now();
  auto shared = std::make_shared<BatchShared>();
  shared->app = app;
  shared->output_folder = output_folder;
  shared->hooks = hooks;
  std::optional<CancelRegistry::Guard> enrolled;
  if (!hooks.beyond_page_cancel) enrolled.emplace(image_batches().enroll(shared->token));

  const std::vector<std::uint64_t> sizes = make_jobs(*shared, entries, options);
  if (hooks.one_image_on_caller && shared->image_jobs.size() == 1 && shared->video_jobs.empty()) {
    // A watched file runs on the watcher's own engine thread, which stays warm from file to
    // file; a pool of its own would be new threads for every file.
    run_single_image_job(*shared);
    shared->part_finished();
    shared->part_finished();
  } else if (Status pool = start_pool(shared); !pool.ok()) {
    return pool.failure();
  }
  std::vector<BatchFileOutcome> files = receive_outcomes(*shared, entries.size());
  return finish_batch(*shared, std::move(files), entries, sizes, start);
}

void cancel_compression(AppHandle* app) {
  image_batches().cancel_all();
  cancel_video_compression();
  emit_progress(app, json{{"completed", 0}, {"percent", 0}, {"status", "cancelled"}, {"total", 0}});
}

}  // namespace qv
