#include "engine/video/video_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/fs.h"
#include "core/log.h"
#include "core/saved_percent.h"
#include "core/text.h"
#include "engine/cloud_files.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/output_check.h"
#include "engine/ffmpeg/runner.h"
#include "engine/media_kind.h"
#include "engine/output/output_paths.h"
#include "engine/results/incomplete_source.h"
#include "engine/video/encode_settings.h"
#include "engine/video/probe.h"
#include "engine/video/transcode.h"

namespace qv {

namespace {

std::string path_text(const fs::path& p) { return sanitize_utf8(p.string()); }

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Our local copy of a cloud file goes at every ending of the job.
class HydratedCopy {
 public:
  explicit HydratedCopy(std::optional<std::string> path) : path_(std::move(path)) {}
  ~HydratedCopy() {
    if (path_ && !remove_hydrated_copy(*path_)) log_line("Could not remove the local copy " + *path_);
  }
  HydratedCopy(const HydratedCopy&) = delete;
  HydratedCopy& operator=(const HydratedCopy&) = delete;

 private:
  std::optional<std::string> path_;
};

// A path with a NUL would be cut short where it reaches the system, so it would name another file.
bool any_path_holds_nul(const std::string& input_path, const std::string& output_folder,
                        const CompressionOptions& options, const std::optional<std::string>& original_path) {
  bool bad = holds_nul(input_path) || holds_nul(output_folder) || (original_path && holds_nul(*original_path));
  if (const auto& rel = options.relative_path) bad = bad || holds_nul(*rel);
  return bad;
}

// Stopped by a cancel, or a run that left nothing to deliver: the same answer either way.
const char* const kFailedOrCancelledText = "Video compression failed or was cancelled";
// The same answer, for a job a cancel stopped: its kind says so.
Error cancelled_video_error() { return make_error(kFailedOrCancelledText, ErrorKind::Cancelled); }

const char* const kHydrateFailedText =
    " is stored in the cloud (iCloud/OneDrive/Dropbox) and has not been downloaded to this device. Please "
    "right-click it in File Explorer and choose \"Always keep on this device\" (or download it in iCloud Photos) "
    "before compressing.";

// The stream a delivered output must hold, and its codec as FFmpeg names it.
std::pair<StreamKind, std::string> output_stream_of(const VideoEncodeSettings& s) {
  const ContainerEntry* row = find_container(s.container);
  if (row && row->branch == ContainerBranch::AudioOnly)
    return {StreamKind::Audio, std::string(codec_of_encoder(row->audio))};
  if (row && row->branch == ContainerBranch::Gif) return {StreamKind::Video, "gif"};
  return {StreamKind::Video, std::string(codec_of_encoder(written_video_encoder(s)))};
}

std::string to_upper_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

}  // namespace

// ---------------------------------------------------------------- decisions

std::string damaged_source_note(double read_seconds, double declared_seconds) {
  char line[160];
  std::snprintf(line, sizeof line,
                "The source is damaged (its data ends early): %.1f of its %.1f seconds could be read",
                std::min(read_seconds, declared_seconds), declared_seconds);
  return line;
}

// The lowest video rate a target size is met with.
constexpr double kTargetFloorKbps = 50.0;

std::optional<std::uint32_t> reaimed_video_kbps(const VideoEncodeSettings& s, const FfmpegRunOutcome& run,
                                                std::uint64_t written) {
  if (!s.target_size_mode || !(s.target_size_mb > 0) || !run.video_bytes || *run.video_bytes == 0 || written == 0)
    return std::nullopt;
  if (run.exit_code != 0 || run.disk_full || !run.timing_error.empty()) return std::nullopt;
  if (container_branch(s.container) != ContainerBranch::Video) return std::nullopt;
  const double target = s.target_size_mb * 1024.0 * 1024.0;
  const double size = static_cast<double>(written);
  if (size <= target && size >= 0.85 * target) return std::nullopt;
  if (size > target && s.video_kbps <= kTargetFloorKbps) return std::nullopt;
  const double seconds = s.duration > 0.05 ? s.duration : 1.0;
  // What the container and the other streams take stays; the encoder's miss of its rate is kept in mind.
  const double video = static_cast<double>(*run.video_bytes);
  const double others = std::max(size - video, 0.0);
  const double aimed = static_cast<double>(s.video_kbps) * 1000.0 / 8.0 * seconds;
  const double miss = aimed > 0 ? video / aimed : 1.0;
  const double want = target * 0.93 - others;
  const double kbps = want > 0 ? want * 8.0 / seconds / 1000.0 / miss : 0.0;
  // Upward by at most twice the rate and never past the whole target's rate (nor SVT-AV1's limit):
  // a tiny clip's encoder may miss its rate by far, and a raised rate must still be accepted.
  const double budget = target * 8.0 / seconds / 1000.0;
  const double ceiling = std::min({2.0 * static_cast<double>(s.video_kbps), budget, 100000.0});
  const auto next = static_cast<std::uint32_t>(std::clamp(kbps, kTargetFloorKbps, std::max(ceiling, kTargetFloorKbps)));
  if (next == s.video_kbps) return std::nullopt;
  return next;
}

std::string target_out_of_reach_note(double target_mb, std::uint64_t written) {
  char line[200];
  std::snprintf(line, sizeof line,
                "The target of %g MB cannot be met: at the lowest video rate (50 kbit/s) the file is %.2f MB",
                target_mb, static_cast<double>(written) / (1024.0 * 1024.0));
  return line;
}

std::optional<std::string> probe_refusal(const VideoMetadata& m, const std::string& container,
                                         const CompressionOptions& options) {
  if (!m.opened) return std::nullopt;
  const ContainerEntry* row = find_container(container);
  const std::string name = row ? std::string(row->name) : to_upper_ascii(container);
  const ContainerBranch branch = row ? row->branch : ContainerBranch::Video;
  if (m.video_streams == 0 && m.audio_streams > 0) {
    if (options.target_size_mode)
      return std::string("The file holds sound only: a target size is for videos; compress it without one");
    if (branch != ContainerBranch::AudioOnly)
      return "The file holds sound only, no video: it cannot be written as " + name + "; choose MP3, M4A or WAV";
  }
  if (m.audio_streams == 0 && m.video_streams > 0 && branch == ContainerBranch::AudioOnly)
    return "The file holds no sound: it cannot be written as " + name;
  return std::nullopt;
}

std::string video_file_name(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return path;
  return std::string(name);
}

std::string missing_video_message(const std::string& input_path, const std::string& name) {
  fs::path in(input_path);
  bool cloud = is_cloud_sync_path(input_path);
  const std::string last = in.filename().string();
  if (!cloud && in.has_parent_path() && !last.empty() && last != "." && last != "..")
    cloud = exists_following_links((in.parent_path() / ("." + last + ".icloud")).string());
  if (cloud)
    return "The video " + quoted_name(name) +
           " is stored in the cloud (iCloud/OneDrive/Dropbox) and hasn't been downloaded locally to this device. "
           "Please make sure the file is available offline before compressing.";
  return "Video file " + quoted_name(name) + " was not found on disk. It may have been moved, renamed, or deleted.";
}

std::string video_source_extension(const std::string& source_path) {
  std::string ext = lower_extension(fs::path(source_path));
  return ext.empty() ? std::string("mp4") : ext;
}

bool keep_video_output(std::uint64_t original_size, std::uint64_t compressed_size, const std::string& output_ext,
                       const std::string& input_ext, bool target_size_mode) {
  return original_size == 0 || compressed_size < original_size || output_ext != input_ext || target_size_mode;
}

// ---------------------------------------------------------------- output paths

VideoOutputPlan plan_video_output(const std::string& source_path, const fs::path& local_input,
                                  const std::string& output_folder, const CompressionOptions& opts,
                                  OutputRegistry* claims, const std::optional<FileTimes>& source_times) {
  VideoOutputPlan plan;
  std::error_code ec;
  fs::path canonical = fs::canonical(local_input, ec);
  plan.ffmpeg_input = ec ? local_input : canonical;
  plan.input_extension = video_source_extension(source_path);
  plan.output_extension = resolve_output_container(opts, plan.input_extension);
  plan.in_place = opts.in_place;

  // The user's file names the output and, in place, is the file replaced (not a local copy of it).
  // FFmpeg never writes under the final name: it writes the engine's work file beside it, which
  // the one delivery of every output moves there when the result is kept.
  FileContext ctx;
  ctx.input_path = fs::path(source_path);
  ctx.naming_path = fs::path(source_path);
  ctx.source_ext = plan.input_extension;
  ctx.output_ext = plan.output_extension;
  ctx.format_code = ImageFormat::Unknown;
  ctx.in_place = plan.in_place;
  ctx.keep_timestamps = opts.keep_timestamps;
  if (ctx.keep_timestamps) ctx.source_times = source_times;
  ctx.options = opts;
  plan.paths = resolve_output_paths(ctx, output_folder, opts, claims);
  plan.final_file = plan.paths.final_file;
  plan.final_path = plan.paths.final_path;
  plan.work_path = plan.paths.work_path;
  std::error_code same_ec;
  plan.replaces_source = plan.in_place || fs::equivalent(plan.final_file, fs::path(source_path), same_ec);
  auto size = fs::file_size(plan.ffmpeg_input, ec);
  plan.original_size = ec ? 0 : size;
  return plan;
}

// ---------------------------------------------------------------- the job

VideoCompressionResult compress_video_file(const VideoJobInput& job) {
  const std::string& input_path = job.input_path;
  const std::string& output_folder = job.output_folder;
  const CompressionOptions& opts = job.options;
  const std::optional<std::string>& original_path = job.original_path;
  // Intake. A cancel reaches the jobs running when it is given, never a later one.
  // The probe, the encode and the read-back alike: not only the encode is FFmpeg's.
  const UsualPolicyForFfmpeg usual;
  CancelRegistry::Guard enrolled = video_jobs().enroll();
  const CancelToken own = enrolled.token();
  auto cancelled = [&own, &job] { return own.cancelled() || (job.cancel && job.cancel->cancelled()); };
  const auto started = std::chrono::steady_clock::now();

  const std::string source_path = original_path ? *original_path : input_path;
  const std::string name = sanitize_utf8(video_file_name(source_path));
  if (any_path_holds_nul(input_path, output_folder, opts, original_path))
    return VideoCompressionResult::rejection(name, make_error(std::string("Invalid path: ") + kNulInPathText));
  auto ffmpeg = job.ffmpeg();
  if (!ffmpeg) return VideoCompressionResult::rejection(name, ffmpeg.failure());

  struct stat input_st {};
  if (::stat(input_path.c_str(), &input_st) != 0)
    return VideoCompressionResult::failure(name, missing_video_message(input_path, name));
  // FFmpeg would wait for ever on a FIFO and read a device without end.
  if (!S_ISREG(input_st.st_mode))
    return VideoCompressionResult::failure(name, "Video file " + quoted_name(name) + " is not a regular file");

  // A combination that cannot give a playable file is refused before anything is written.
  // Taken before FFmpeg reads the file: on a relatime mount its first read moves the access time.
  std::optional<FileTimes> source_times;
  if (opts.keep_timestamps)
    source_times = source_path == input_path ? FileTimes{input_st.st_atim, input_st.st_mtim}
                                             : read_file_times(fs::path(source_path));
  {
    const std::string container = resolve_output_container(opts, video_source_extension(source_path));
    if (auto why = video_encode_refusal(derive_video_encode_settings(opts, container, std::nullopt, 0)))
      return VideoCompressionResult::failure(name, *why);
  }

  std::optional<std::string> hydrated;
  if (is_cloud_placeholder(input_path)) {
    HydrateResult h = hydrate_cloud_file(input_path);
    if (!h.success) return VideoCompressionResult::failure(name, "The video " + quoted_name(name) + kHydrateFailedText);
    hydrated = h.temp_path;
  }
  HydratedCopy hydrated_guard(hydrated);
  const fs::path local_input = hydrated ? fs::path(*hydrated) : fs::path(input_path);

  // Output paths, then the probe, the settings and the argument list.
  VideoOutputPlan plan = plan_video_output(source_path, local_input, output_folder, opts, job.claims, source_times);
  plan.paths.cancel = job.cancel;
  plan.paths.job_cancel = &own;
  // FFmpeg reads the path: the user's file as it is now is what the output must come from.
  plan.paths.source_identity = identity_of_path(fs::path(source_path));
  if (opts.in_place && plan.paths.source_identity)
    if (auto why = in_place_refusal(*plan.paths.source_identity)) {
      remove_work_file(plan.paths);
      VideoCompressionResult kept;
      kept.success = true;
      kept.skipped = true;
      kept.original_file_name = name;
      kept.original_file_size = plan.original_size;
      kept.compressed_file_size = plan.original_size;
      kept.compressed_file_path = sanitize_utf8(source_path);
      kept.actual_output_format = plan.input_extension;
      kept.note = *why;
      return kept;
    }
  if (!plan.paths.work_created) {
    // The folder refused the work file; made here exclusively, or the job says why it cannot write.
    auto fd = open_work_file(plan.paths);
    if (!fd)
      return VideoCompressionResult::failure(
          name, make_error("Could not write the output file " + quoted_name(plan.final_path) + ": " + fd.error(),
                           fd.failure()));
    ::close(*fd);
    plan.paths.work_created = true;
  }
  std::optional<VideoMetadata> probe;
  if (auto m = probe_video(*ffmpeg, path_text(plan.ffmpeg_input)); m.ok()) probe = *m;
  if (job.whole_source && probe && probe->truncated) {
    remove_work_file(plan.paths);
    return VideoCompressionResult::failure(name, incomplete_source_error());
  }
  // Text under a video's name, or a file cut before FFmpeg's index of it: nothing to encode.
  if (probe && unreadable_media(*probe)) {
    remove_work_file(plan.paths);
    log_line("FFmpeg finds no stream in " + name + ": " + probe->reader_lines);
    return VideoCompressionResult::failure(name, kNotAVideoText);
  }
  // What the probe shows cannot give the output asked for is refused before FFmpeg runs.
  if (probe) {
    if (auto why = probe_refusal(*probe, plan.output_extension, opts)) {
      remove_work_file(plan.paths);
      return VideoCompressionResult::failure(name, *why);
    }
  }
  // A damaged source never replaces itself with the part of it FFmpeg could read.
  const bool damaged = probe && probe->truncated;
  if (damaged && plan.replaces_source) {
    remove_work_file(plan.paths);
    return VideoCompressionResult::failure(name, kDamagedInPlaceText);
  }
  VideoEncodeSettings settings = derive_video_encode_settings(opts, plan.output_extension, probe, plan.original_size);
  // Encoders take the mastering display and light levels as options only, not from the frames.
  if (hdr_handling(settings) == HdrHandling::Keep)
    settings.hdr_side_data = probe_hdr_side_data(*ffmpeg, path_text(plan.ffmpeg_input));

  auto input_arg = FfmpegFileArg::make(plan.ffmpeg_input);
  auto output_arg = FfmpegFileArg::make(plan.work_path);
  if (!input_arg || !output_arg) {
    remove_work_file(plan.paths);
    return VideoCompressionResult::failure(name, input_arg ? output_arg.failure() : input_arg.failure());
  }

  // The run. A cancel that came while the job prepared stops it before FFmpeg starts.
  Result<FfmpegRunOutcome> run = FfmpegRunOutcome{1, 0, ""};
  auto progress = [&job, &name](double percent) {
    if (job.on_progress) job.on_progress(name, percent);
  };
  if (identity_of_path(fs::path(source_path)) != plan.paths.source_identity) {
    remove_work_file(plan.paths);
    return VideoCompressionResult::failure(name, make_error(kSourceChangedText, ErrorKind::SourceChanged));
  }
  auto encode = [&] {
    run = run_ffmpeg_transcode(*ffmpeg, build_transcode_arguments(settings, input_arg->arg(), output_arg->arg()),
                               settings.duration, progress, cancelled);
  };
  // Started now, so FFmpeg's own start for the read-back overlaps the encode instead of following it.
  const auto stream = output_stream_of(settings);
  OutputReadBack read_back(*ffmpeg, stream.first, stream.second, cancelled,
                           reader_rebuilds_timing(plan.output_extension));
  if (!cancelled()) encode();
  // A target size is aimed at again from what the run wrote: the container's packets and the
  // other streams take their share, and an encoder misses its rate on short clips.
  for (int again = 0; again < 2 && run && !cancelled(); ++again) {
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(plan.work_path, size_ec);
    const auto next = size_ec ? std::nullopt : reaimed_video_kbps(settings, *run, size);
    if (!next) break;
    settings.video_kbps = *next;
    settings.video_rate = std::to_string(*next) + "k";
    settings.buffer_size = std::to_string(2ull * *next) + "k";
    encode();
  }
  if (!run) {
    remove_work_file(plan.paths);
    return VideoCompressionResult::rejection(name, run.failure());
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // The outcome. An empty file is no output: the work file exists before FFmpeg writes it.
  std::error_code ec;
  const std::uint64_t written = fs::file_size(plan.work_path, ec);
  const bool produced = run->exit_code == 0 && !ec && written > 0;
  if (!produced || cancelled()) {
    remove_work_file(plan.paths);
    // What a cancelled FFmpeg printed is no reason: the answer says it was cancelled.
    if (produced || cancelled()) return VideoCompressionResult::failure(name, cancelled_video_error());
    if (!run->stderr_text.empty()) log_line("FFmpeg failed on " + name + ": " + run->stderr_text);
    if (run->disk_full || folder_disk_full(plan.work_path.parent_path()))
      return VideoCompressionResult::failure(name, kDiskFullText);
    return VideoCompressionResult::failure(name, classify_ffmpeg_failure(*run, input_path, name));
  }
  // FFmpeg may end with 0 after a write found the disk full; what it wrote is cut short.
  if (run->disk_full) {
    remove_work_file(plan.paths);
    log_line("FFmpeg failed on " + name + ": " + run->stderr_text);
    return VideoCompressionResult::failure(name, kDiskFullText);
  }
  // A muxer that was handed timestamps it could not order wrote a file that does not play whole.
  if (!run->timing_error.empty()) {
    remove_work_file(plan.paths);
    return VideoCompressionResult::failure(name, "FFmpeg wrote no whole " + to_upper_ascii(plan.output_extension) +
                                                     " file for \"" + name + "\": " + run->timing_error);
  }

  VideoCompressionResult r;
  r.success = true;
  r.original_file_name = name;
  r.original_file_size = plan.original_size;
  r.duration_ms = duration_ms;
  r.actual_output_format = plan.output_extension;
  if (keep_video_output(plan.original_size, written, plan.output_extension, plan.input_extension,
                        settings.target_size_mode)) {
    r.compressed_file_size = written;
    // An exit status of 0 does not make a file playable; the source stays when it is not.
    if (auto playable = read_back.check(plan.work_path); !playable) {
      remove_work_file(plan.paths);
      if (cancelled()) return VideoCompressionResult::failure(name, cancelled_video_error());
      return VideoCompressionResult::failure(
          name, make_error("FFmpeg wrote no playable " + to_upper_ascii(plan.output_extension) + " file for \"" + name +
                               "\": " + playable.error(),
                           playable.failure()));
    }
    // Permission bits and times go onto the work file before it takes the final name; a cancel
    // that comes until then removes it. A failed move reports the work file, which stays.
    auto delivered = finish_output(plan.paths, OutputKind::Video);
    if (!delivered && delivered.error_kind() == ErrorKind::SourceChanged)
      return VideoCompressionResult::failure(name, delivered.failure());
    if (!delivered)
      return VideoCompressionResult::failure(name, make_error(kFailedOrCancelledText, delivered.failure()));
    r.compressed_file_path = *delivered;
    r.note = video_stream_note(settings);
  } else {
    r.skipped = true;
    r.compressed_file_size = plan.original_size;
    remove_work_file(plan.paths);
    r.compressed_file_path = sanitize_utf8(source_path);
    // FFmpeg's reads moved the source's access time; kept timestamps give it back.
    if (plan.replaces_source && source_times) {
      const timespec times[2] = {source_times->access, {0, UTIME_OMIT}};
      if (::utimensat(AT_FDCWD, source_path.c_str(), times, 0) != 0)
        log_line("Could not keep the access time of " + name + ": " + os_error_text(errno));
    }
    if (!plan.replaces_source) {
      // The unchanged source is delivered in place of FFmpeg's output, the same way.
      auto copied = copy_source_to(plan.paths, local_input, plan.final_file, plan.paths.replaces_existing);
      if (copied) r.compressed_file_path = *copied;
      else if (copied.error_kind() == ErrorKind::Cancelled)
        return VideoCompressionResult::failure(name, cancelled_video_error());
      else log_line("Could not copy " + name + " to " + plan.final_path + ": " + copied.error());
    }
  }
  if (settings.target_size_mode && settings.target_size_mb > 0 && !r.skipped &&
      static_cast<double>(written) > settings.target_size_mb * 1024.0 * 1024.0 &&
      settings.video_kbps <= kTargetFloorKbps) {
    const std::string reach = target_out_of_reach_note(settings.target_size_mb, written);
    r.note = r.note.empty() ? reach : r.note + "; " + reach;
  }
  if (damaged) {
    const std::string read = damaged_source_note(run->read_seconds, probe->duration);
    r.note = r.note.empty() ? read : read + "; " + r.note;
  }
  r.saved_percentage = r.skipped ? 0.0 : saved_percent(r.original_file_size, r.compressed_file_size);
  return r;
}

}  // namespace qv
