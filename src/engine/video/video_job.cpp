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
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/output_check.h"
#include "engine/ffmpeg/runner.h"
#include "engine/media_kind.h"
#include "engine/output/output_paths.h"
#include "engine/output/work_file.h"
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

// The file failed; its job was taken up.
VideoJobAnswer failed(Error e) { return video_file_failed(std::move(e)); }
VideoJobAnswer failed(std::string text) { return failed(make_error(std::move(text))); }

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
  // Upward by at most twice the rate (nor past the highest rate every encoder takes): a tiny clip's
  // encoder may miss its rate by far, and a raised rate must still be accepted. The aim itself keeps
  // the file under the target with the miss counted, so an encoder that fell short even at the whole
  // target's rate (many frame threads on a few frames do) is asked for more than that rate.
  const std::uint32_t limit = video_rate_ceiling_kbps();
  const double twice = 2.0 * static_cast<double>(s.video_kbps);
  const double ceiling = limit ? std::min(twice, static_cast<double>(limit)) : twice;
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

std::string video_result_name(const std::string& source_path) { return sanitize_utf8(video_file_name(source_path)); }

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

namespace {

// One job's state from intake to delivery. Each step answers the file's result when the job
// ends there, and nothing when it goes on; the work file goes with the guard, on every way out.
class VideoJobRun {
 public:
  VideoJobRun(const VideoJobInput& job, const CancelToken& own)
      : job_(job),
        opts_(job.options),
        own_(own),
        source_path_(job.original_path ? *job.original_path : job.input_path),
        name_(video_result_name(source_path_)) {}

  bool cancelled() const { return own_.cancelled() || (job_.cancel && job_.cancel->cancelled()); }

  // The paths are sound, FFmpeg is there and the input is a regular file whose options can give
  // a playable output. Nothing is written yet.
  std::optional<VideoJobAnswer> intake() {
    if (any_path_holds_nul(job_.input_path, job_.output_folder, opts_, job_.original_path))
      return video_job_rejected(make_error(std::string("Invalid path: ") + kNulInPathText));
    auto found = job_.ffmpeg();
    if (!found) return video_job_rejected(found.failure());
    ffmpeg_ = *found;
    struct stat st {};
    if (::stat(job_.input_path.c_str(), &st) != 0) return failed(missing_video_message(job_.input_path, name_));
    // FFmpeg would wait for ever on a FIFO and read a device without end.
    if (!S_ISREG(st.st_mode)) return failed("Video file " + quoted_name(name_) + " is not a regular file");
    // Taken before FFmpeg reads the file: on a relatime mount its first read moves the access time.
    if (opts_.keep_timestamps)
      source_times_ =
          source_path_ == job_.input_path ? FileTimes{st.st_atim, st.st_mtim} : read_file_times(fs::path(source_path_));
    // A combination that cannot give a playable file is refused before anything is written.
    const std::string container = resolve_output_container(opts_, video_source_extension(source_path_));
    if (auto why = video_encode_refusal(derive_video_encode_settings(opts_, container, std::nullopt, 0)))
      return failed(*why);
    return std::nullopt;
  }

  // A cloud placeholder is read through a local copy of it, which the caller removes at the end.
  std::optional<VideoJobAnswer> hydrate(std::optional<std::string>& copy) {
    if (!is_cloud_placeholder(job_.input_path)) return std::nullopt;
    HydrateResult h = hydrate_cloud_file(job_.input_path);
    if (!h.success) return failed("The video " + quoted_name(name_) + kHydrateFailedText);
    copy = h.temp_path;
    return std::nullopt;
  }

  // The output paths and the work file FFmpeg writes.
  VideoOutputPlan& plan(const fs::path& local_input) {
    local_input_ = local_input;
    plan_ = plan_video_output(source_path_, local_input, job_.output_folder, opts_, job_.claims, source_times_);
    plan_.paths.cancel = job_.cancel;
    plan_.paths.job_cancel = &own_;
    // FFmpeg reads the path: the user's file as it is now is what the output must come from.
    plan_.paths.source_identity = identity_of_path(fs::path(source_path_));
    return plan_;
  }

  // In place, a file whose replacement would lose what it is stays as it is; otherwise the work
  // file exists from here on.
  std::optional<VideoJobAnswer> claim_work_file() {
    if (opts_.in_place && plan_.paths.source_identity)
      if (auto why = in_place_refusal(*plan_.paths.source_identity)) {
        VideoCompressionResult kept;
        kept.skipped = true;
        kept.original_file_name = name_;
        kept.original_file_size = plan_.original_size;
        kept.compressed_file_size = plan_.original_size;
        kept.compressed_file_path = sanitize_utf8(source_path_);
        kept.actual_output_format = plan_.input_extension;
        kept.note = *why;
        return VideoFileOutcome(std::move(kept));
      }
    if (plan_.paths.work_created) return std::nullopt;
    // The folder refused the work file; made here exclusively, or the job says why it cannot write.
    auto fd = open_work_file(plan_.paths);
    if (!fd)
      return video_file_failed(make_error(
          "Could not write the output file " + quoted_name(plan_.final_path) + ": " + fd.error(), fd.failure()));
    ::close(*fd);
    plan_.paths.work_created = true;
    return std::nullopt;
  }

  // The probe and what it refuses, then the encoder settings and FFmpeg's file arguments.
  std::optional<VideoJobAnswer> prepare() {
    if (auto m = probe_video(ffmpeg_, path_text(plan_.ffmpeg_input)); m.ok()) probe_ = *m;
    // A playlist or a list of other files under a video's name: nothing of it is read.
    if (auto why = probe_ ? input_refusal(*probe_) : std::nullopt) {
      log_line("FFmpeg reads " + name_ + " as " + probe_->refused_reader + ", which is not a video: refused");
      return failed(*why);
    }
    if (job_.whole_source && probe_ && probe_->truncated) return failed(incomplete_source_error());
    // Text under a video's name, or a file cut before FFmpeg's index of it: nothing to encode.
    if (probe_ && unreadable_media(*probe_)) {
      log_line("FFmpeg finds no stream in " + name_ + ": " + probe_->reader_lines);
      return failed(kNotAVideoText);
    }
    // What the probe shows cannot give the output asked for is refused before FFmpeg runs.
    if (probe_)
      if (auto why = probe_refusal(*probe_, plan_.output_extension, opts_)) return failed(*why);
    // A damaged source never replaces itself with the part of it FFmpeg could read.
    damaged_ = probe_ && probe_->truncated;
    if (damaged_ && plan_.replaces_source) return failed(kDamagedInPlaceText);
    // Only a source the probe cannot tell costs a look at its fields, and only for a picture written.
    if (probe_ && container_branch(plan_.output_extension) != ContainerBranch::AudioOnly)
      probe_->field_order = probe_field_order(ffmpeg_, path_text(plan_.ffmpeg_input), *probe_);
    settings_ = derive_video_encode_settings(opts_, plan_.output_extension, probe_, plan_.original_size);
    // Encoders take the mastering display and light levels as options only, not from the frames.
    if (hdr_handling(settings_) == HdrHandling::Keep)
      settings_.hdr_side_data = probe_hdr_side_data(ffmpeg_, path_text(plan_.ffmpeg_input), reader());
    auto input_arg = FfmpegFileArg::make(plan_.ffmpeg_input);
    auto output_arg = FfmpegFileArg::make(plan_.work_path);
    if (!input_arg || !output_arg) return failed(input_arg ? output_arg.failure() : input_arg.failure());
    input_arg_.emplace(std::move(*input_arg));
    output_arg_.emplace(std::move(*output_arg));
    return std::nullopt;
  }

  // The run; a target size is aimed at again from what it wrote. A cancel that came while the
  // job prepared stops it before FFmpeg starts.
  std::optional<VideoJobAnswer> encode(std::chrono::steady_clock::time_point started) {
    if (identity_of_path(fs::path(source_path_)) != plan_.paths.source_identity)
      return failed(make_error(kSourceChangedText, ErrorKind::SourceChanged));
    auto progress = [this](double percent) {
      if (job_.on_progress) job_.on_progress(name_, percent);
    };
    auto cancelled = [this] { return this->cancelled(); };
    auto run_once = [&] {
      auto args = build_transcode_arguments(settings_, input_arg_->arg(), output_arg_->arg());
      guard_input_in(args, input_arg_->arg(), InputKind::Video, reader());
      run_ = run_ffmpeg_transcode(ffmpeg_, args, settings_.duration, progress, cancelled);
    };
    // Started now, so FFmpeg's own start for the read-back overlaps the encode instead of following it.
    const auto stream = output_stream_of(settings_);
    read_back_.emplace(ffmpeg_, stream.first, stream.second, cancelled, reader_rebuilds_timing(plan_.output_extension));
    if (!this->cancelled()) run_once();
    // The container's packets and the other streams take their share, and an encoder misses
    // its rate on short clips.
    for (int again = 0; again < 2 && run_ && !this->cancelled(); ++again) {
      std::error_code size_ec;
      const std::uint64_t size = fs::file_size(plan_.work_path, size_ec);
      const auto next = size_ec ? std::nullopt : reaimed_video_kbps(settings_, *run_, size);
      if (!next) break;
      settings_.video_kbps = *next;
      settings_.video_rate = std::to_string(*next) + "k";
      settings_.buffer_size = std::to_string(2ull * *next) + "k";
      run_once();
    }
    if (!run_) return video_job_rejected(run_.failure());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    duration_ms_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return std::nullopt;
  }

  // What the run left: an empty file is no output, since the work file exists before FFmpeg writes it.
  std::optional<VideoJobAnswer> judge_run() {
    std::error_code ec;
    written_ = fs::file_size(plan_.work_path, ec);
    const bool produced = run_->exit_code == 0 && !ec && written_ > 0;
    if (!produced || cancelled()) {
      // What a cancelled FFmpeg printed is no reason: the answer says it was cancelled.
      if (produced || cancelled()) return failed(cancelled_video_error());
      if (!run_->stderr_text.empty()) log_line("FFmpeg failed on " + name_ + ": " + run_->stderr_text);
      if (run_->disk_full || folder_disk_full(plan_.work_path.parent_path())) return failed(kDiskFullText);
      return failed(classify_ffmpeg_failure(*run_, job_.input_path, name_));
    }
    // FFmpeg may end with 0 after a write found the disk full; what it wrote is cut short.
    if (run_->disk_full) {
      log_line("FFmpeg failed on " + name_ + ": " + run_->stderr_text);
      return failed(kDiskFullText);
    }
    // A muxer that was handed timestamps it could not order wrote a file that does not play whole.
    if (!run_->timing_error.empty())
      return failed("FFmpeg wrote no whole " + to_upper_ascii(plan_.output_extension) + " file for \"" + name_ +
                    "\": " + run_->timing_error);
    return std::nullopt;
  }

  // FFmpeg's output, read back and delivered, or the source standing in for it.
  VideoJobAnswer deliver(const WorkFileGuard& guard) {
    VideoCompressionResult r;
    r.original_file_name = name_;
    r.original_file_size = plan_.original_size;
    r.duration_ms = duration_ms_;
    r.actual_output_format = plan_.output_extension;
    if (keep_video_output(plan_.original_size, written_, plan_.output_extension, plan_.input_extension,
                          settings_.target_size_mode)) {
      r.compressed_file_size = written_;
      if (auto failed = deliver_output(r)) return *failed;
    } else {
      r.skipped = true;
      r.compressed_file_size = plan_.original_size;
      guard.remove_now();
      if (auto failed = deliver_source(r)) return *failed;
    }
    add_notes(r);
    r.saved_percentage = r.skipped ? 0.0 : saved_percent(r.original_file_size, r.compressed_file_size);
    return VideoFileOutcome(std::move(r));
  }

 private:
  // An exit status of 0 does not make a file playable; the source stays when it is not.
  std::optional<VideoJobAnswer> deliver_output(VideoCompressionResult& r) {
    if (auto playable = read_back_->check(plan_.work_path); !playable) {
      if (this->cancelled()) return failed(cancelled_video_error());
      return video_file_failed(make_error("FFmpeg wrote no playable " + to_upper_ascii(plan_.output_extension) +
                                              " file for \"" + name_ + "\": " + playable.error(),
                                          playable.failure()));
    }
    // Permission bits and times go onto the work file before it takes the final name; a cancel
    // that comes until then removes it. A failed move reports the work file, which stays.
    auto delivered = finish_output(plan_.paths, OutputKind::Video);
    if (!delivered && delivered.error_kind() == ErrorKind::SourceChanged) return failed(delivered.failure());
    if (!delivered) return failed(make_error(kFailedOrCancelledText, delivered.failure()));
    r.compressed_file_path = *delivered;
    r.note = video_stream_note(settings_);
    return std::nullopt;
  }

  std::optional<VideoJobAnswer> deliver_source(VideoCompressionResult& r) {
    r.compressed_file_path = sanitize_utf8(source_path_);
    // FFmpeg's reads moved the source's access time; kept timestamps give it back.
    if (plan_.replaces_source && source_times_) {
      const timespec times[2] = {source_times_->access, {0, UTIME_OMIT}};
      if (::utimensat(AT_FDCWD, source_path_.c_str(), times, 0) != 0)
        log_line("Could not keep the access time of " + name_ + ": " + os_error_text(errno));
    }
    if (plan_.replaces_source) return std::nullopt;
    // The unchanged source is delivered in place of FFmpeg's output, the same way.
    auto copied = copy_source_to(plan_.paths, local_input_, plan_.final_file, plan_.paths.replaces_existing);
    if (copied) r.compressed_file_path = *copied;
    else if (copied.error_kind() == ErrorKind::Cancelled) return failed(cancelled_video_error());
    else log_line("Could not copy " + name_ + " to " + plan_.final_path + ": " + copied.error());
    return std::nullopt;
  }

  void add_notes(VideoCompressionResult& r) const {
    if (settings_.target_size_mode && settings_.target_size_mb > 0 && !r.skipped &&
        static_cast<double>(written_) > settings_.target_size_mb * 1024.0 * 1024.0 &&
        settings_.video_kbps <= kTargetFloorKbps) {
      const std::string reach = target_out_of_reach_note(settings_.target_size_mb, written_);
      r.note = r.note.empty() ? reach : r.note + "; " + reach;
    }
    if (damaged_) {
      const std::string read = damaged_source_note(run_->read_seconds, probe_->duration);
      r.note = r.note.empty() ? read : read + "; " + r.note;
    }
  }

  // The reader the probe opened the file with, which every later run names; none without a probe.
  std::string reader() const { return probe_ ? probe_->reader : std::string(); }

  const VideoJobInput& job_;
  const CompressionOptions& opts_;
  const CancelToken& own_;
  const std::string source_path_;
  const std::string name_;
  fs::path ffmpeg_;
  std::optional<FileTimes> source_times_;
  fs::path local_input_;
  VideoOutputPlan plan_;
  std::optional<VideoMetadata> probe_;
  bool damaged_ = false;
  VideoEncodeSettings settings_;
  std::optional<FfmpegFileArg> input_arg_, output_arg_;
  Result<FfmpegRunOutcome> run_ = FfmpegRunOutcome{1, 0, ""};
  std::uint64_t duration_ms_ = 0;
  std::uint64_t written_ = 0;
  std::optional<OutputReadBack> read_back_;  // started with the encode
};

}  // namespace

VideoJobAnswer compress_video_file(const VideoJobInput& job) {
  // A cancel reaches the jobs running when it is given, never a later one. The probe, the
  // encode and the read-back alike: not only the encode is FFmpeg's.
  const UsualPolicyForFfmpeg usual;
  CancelRegistry::Guard enrolled = video_jobs().enroll();
  const CancelToken own = enrolled.token();
  const auto started = std::chrono::steady_clock::now();
  VideoJobRun run(job, own);
  if (auto answer = run.intake()) return *answer;
  std::optional<std::string> hydrated;
  if (auto answer = run.hydrate(hydrated)) return *answer;
  const HydratedCopy hydrated_guard(hydrated);
  const VideoOutputPlan& plan = run.plan(hydrated ? fs::path(*hydrated) : fs::path(job.input_path));
  WorkFileGuard guard(plan.paths);
  auto done = [&guard](VideoJobAnswer answer) {
    if (answer && *answer) guard.report((*answer)->compressed_file_path);
    return answer;
  };
  if (auto answer = run.claim_work_file()) return done(std::move(*answer));
  if (auto answer = run.prepare()) return done(std::move(*answer));
  if (auto answer = run.encode(started)) return done(std::move(*answer));
  if (auto answer = run.judge_run()) return done(std::move(*answer));
  return done(run.deliver(guard));
}

}  // namespace qv
