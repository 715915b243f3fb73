#include "engine/video/trim_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "engine/cloud_files.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/input_guard.h"
#include "engine/ffmpeg/output_check.h"
#include "engine/ffmpeg/runner.h"
#include "engine/output/delivery.h"
#include "engine/output/output_paths.h"
#include "engine/output/work_file.h"
#include "engine/video/encode_settings.h"
#include "engine/video/transcode.h"

namespace qv {

namespace {

// Rounded half away from zero, then held within the unsigned 64-bit range (negative and NaN give 0).
std::string whole_seconds(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return "0";
  if (r >= 18446744073709551616.0) return "18446744073709551615";
  return std::to_string(static_cast<unsigned long long>(r));
}

std::string to_upper_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// The cut cues, one file each in our private folder, removed when the trim ends.
struct CueFiles {
  std::vector<std::string> files;
  std::optional<std::string> add(const std::string& text, const char* extension) {
    auto dir = private_temp_dir();
    if (!dir) return std::nullopt;
    const fs::path p = *dir / ("cues-" + random_hex(16) + extension);
    files.push_back(p.string());  // removed at the end whatever happens to it
    std::ofstream f(p, std::ios::binary);
    f << text;
    f.close();
    if (!f) return std::nullopt;
    return p.string();
  }
  ~CueFiles() {
    std::error_code ec;
    for (const auto& f : files) fs::remove(f, ec);
  }
};

// The streams of the input; none for a cloud placeholder, which is not read for a probe.
Result<VideoMetadata> probe_trim_input(const fs::path& ffmpeg, const std::string& path) {
  if (is_cloud_placeholder(path)) return make_error("a cloud placeholder");
  return probe_video(ffmpeg, path);
}

// The subtitle streams a cut carries, each cut into a file of its own, and how many are dropped.
struct CutCues {
  std::vector<CutCueFile> files;
  std::size_t dropped = 0;
};

// Text cues the container takes are read out as SubRip and cut here; picture subtitles
// cannot be cut that way and are left out with a note.
CutCues read_cut_cues(const fs::path& ffmpeg, const std::string& input, const VideoEncodeSettings& streams,
                      const std::optional<VideoMetadata>& probe, double start, double duration, CueFiles& cues) {
  CutCues out;
  const auto kept = subtitle_encoders(streams.container, streams.subtitle_codecs);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].empty()) continue;  // the container takes none: the note names them
    const std::string& codec = streams.subtitle_codecs[i];
    const bool text = is_text_subtitle(codec);
    // ASS stays ASS where the container takes it as it is: SubRip would lose its styles.
    const bool ass = kept[i] == "copy" && (codec == "ass" || codec == "ssa");
    std::optional<std::string> file;
    if (text) {
      FfmpegRunOptions read;
      read.record_pid = false;
      read.process.max_capture = 64u << 20;
      const char* format = ass ? "ass" : "srt";
      std::vector<std::string> args = {kFfmpegQuietBanner, "-v", "error"};
      const auto in = guarded_input(InputKind::Video, input, probe ? probe->reader : std::string());
      args.insert(args.end(), in.begin(), in.end());
      args.insert(args.end(), {"-map", "0:s:" + std::to_string(i), "-c:s", ass && codec == "ass" ? "copy" : format,
                               "-f", format, "-"});
      auto cues_text = run_ffmpeg(ffmpeg, args, read);
      if (cues_text && cues_text->success())
        file = cues.add(ass ? cut_ass(cues_text->out, start, duration) : cut_subrip(cues_text->out, start, duration),
                        ass ? ".ass" : ".srt");
    }
    if (file) {
      CutCueFile cut{*file, ass, "", ""};
      if (probe && i < probe->subtitle_languages.size()) cut.language = probe->subtitle_languages[i];
      if (probe && i < probe->subtitle_titles.size()) cut.title = probe->subtitle_titles[i];
      out.files.push_back(std::move(cut));
    } else {
      ++out.dropped;
    }
  }
  return out;
}

// The error of a run that failed, or that FFmpeg ended with 0 after a write found the disk
// full (what it wrote is cut short): FFmpeg's reason, without its description of the streams.
std::optional<Error> failed_cut(const ProcessResult& run, const fs::path& folder, const std::string& input) {
  if (run.success() && !says_disk_full(run.err)) return std::nullopt;
  const std::string err = sanitize_utf8(run.err);
  // FFmpeg's last distinct lines; its whole error text where those hold nothing but its summary.
  const std::string reason = ffmpeg_failure_reason(err);
  const std::string why = reason.empty() ? ffmpeg_error_lines(err) : reason;
  if (says_disk_full(err) || folder_disk_full(folder)) {
    log_line("FFmpeg failed on " + input + ": " + why);
    return make_error(kDiskFullText);
  }
  return make_error(why.empty() ? err : why);
}

// Why a cut does not decode whole, or is of another codec than asked; empty when it is sound.
std::string unsound_cut(const fs::path& ffmpeg, const fs::path& work, const std::vector<std::string>& args,
                        const std::string& container, const ProcessResult& run) {
  const ContainerBranch branch = container_branch(container);
  if (branch == ContainerBranch::AudioOnly) return {};
  std::string codec = "gif";
  if (branch != ContainerBranch::Gif) {
    const auto& arg = args[std::find(args.begin(), args.end(), "-c:v") - args.begin() + 1];
    codec = std::string(codec_of_encoder(arg));
  }
  std::string why = muxer_timing_error(run.err);
  if (why.empty())
    if (auto whole = check_output_stream(ffmpeg, work, StreamKind::Video, codec, {}, reader_rebuilds_timing(container));
        !whole)
      why = whole.error();
  return why;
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

std::optional<std::string> trim_refusal(const VideoMetadata& m, const std::string& container, double start) {
  if (!m.opened) return std::nullopt;
  const ContainerEntry* row = find_container(container);
  const std::string name = row ? std::string(row->name) : to_upper_ascii(container);
  const bool sound_out = row && row->branch == ContainerBranch::AudioOnly;
  if (m.video_streams == 0 && m.audio_streams > 0 && !sound_out)
    return "The file holds sound only, no video: it cannot be cut into " + name;
  if (m.audio_streams == 0 && m.video_streams > 0 && sound_out)
    return "The file holds no sound: it cannot be cut into " + name;
  if (m.duration > 0 && start >= m.duration) {
    char line[160];
    std::snprintf(line, sizeof line, "The cut starts at %.3f s, at or past the end of the %.3f s file", start,
                  m.duration);
    return std::string(line);
  }
  return std::nullopt;
}

std::string trim_larger_note(std::uint64_t cut_size, std::uint64_t source_size) {
  char line[200];
  std::snprintf(line, sizeof line, "The trimmed copy is larger than its source (%.2f MB against %.2f MB)",
                static_cast<double>(cut_size) / (1024.0 * 1024.0),
                static_cast<double>(source_size) / (1024.0 * 1024.0));
  return line;
}

TrimJobAnswer trim_video_file(const TrimJobInput& job) {
  const std::string& input = job.input_path;
  const double start = job.start;
  const double end = job.end;
  const double duration = trim_duration(start, end);
  if (holds_nul(input)) return trim_rejected(make_error(std::string("Invalid path: ") + kNulInPathText));
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0)
    return trim_rejected(make_error("Video file " + quoted_name(input) + " does not exist"));
  // FFmpeg would wait for ever on a FIFO and read a device without end.
  if (!S_ISREG(st.st_mode))
    return trim_rejected(make_error("Video file " + quoted_name(input) + " is not a regular file"));

  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(input), ec);
  auto input_arg = FfmpegFileArg::make(ec ? fs::path(input) : canonical);
  if (!input_arg) return trim_rejected(input_arg.failure());

  const std::string output = job.output_path.empty() ? trim_default_output_path(input, start, end) : job.output_path;
  if (holds_nul(output)) return trim_rejected(make_error(std::string("Invalid path: ") + kNulInPathText));
  auto not_written = [&](const Error& why) {
    return trim_failed(make_error("Could not write " + sanitize_utf8(output) + ": " + why.text, why));
  };

  // FFmpeg writes a work file beside the output; only a finished cut takes the output's name.
  const fs::path target = fs::path(ffmpeg_path_arg(fs::path(output)));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string ext = target.has_extension() ? target.extension().string().substr(1) : std::string();
  auto work = make_work_file(folder, target.stem().string(), ext);
  if (!work) return not_written(work.failure());
  WorkFileGuard work_file(*work);
  auto output_arg = FfmpegFileArg::make(*work);
  if (!output_arg) return trim_rejected(output_arg.failure());
  // The streams the cut keeps; a file in which FFmpeg finds none is refused before it runs.
  const std::string container = to_lower_utf8(ext);
  std::optional<VideoMetadata> probe;
  if (auto m = probe_trim_input(job.ffmpeg, input_arg->arg()); m.ok()) probe = *m;
  // A playlist or a list of other files under a video's name: nothing of it is read.
  if (auto why = probe ? input_refusal(*probe) : std::nullopt) return trim_failed(make_error(*why));
  if (probe && unreadable_media(*probe)) {
    log_line("FFmpeg finds no stream in " + input + ": " + probe->reader_lines);
    return trim_failed(make_error(kNotAVideoText));
  }
  // What the probe shows cannot give a cut is refused before FFmpeg runs.
  if (auto why = probe ? trim_refusal(*probe, container, start) : std::nullopt) return trim_failed(make_error(*why));
  // A picture of woven fields is written whole; only a source the probe cannot tell costs a look.
  if (probe && container_branch(container) != ContainerBranch::AudioOnly)
    probe->field_order = probe_field_order(job.ffmpeg, input_arg->arg(), *probe);
  VideoEncodeSettings streams;
  streams.container = container;
  if (probe) {
    streams.audio_streams = probe->audio_streams;
    streams.subtitle_codecs = probe->subtitle_codecs;
    streams.attachments = probe->attachments;
  }
  CueFiles cues;
  const CutCues cut = read_cut_cues(job.ffmpeg, input_arg->arg(), streams, probe, start, duration, cues);
  const std::vector<CutCueFile>& cue_files = cut.files;
  const std::size_t picture_subtitles = cut.dropped;
  const std::string stream_note = video_stream_note(streams);
  std::vector<std::string> args =
      trim_arguments(start, duration, input_arg->arg(), output_arg->arg(), container, streams.audio_streams, cue_files,
                     streams.attachments, probe && probe->hdr, probe ? probe->field_order : FieldOrder::Progressive);
  guard_input_in(args, input_arg->arg(), InputKind::Video, probe ? probe->reader : std::string());

  FfmpegRunOptions ro;
  ro.record_pid = false;  // a trim is not stopped by a cancel of video compression
  Result<ProcessResult> run = make_error("");
  for (int attempt = 0; attempt < 2; ++attempt) {
    run = run_ffmpeg(job.ffmpeg, args, ro);
    if (!run || run->success()) break;
  }
  if (!run) return trim_rejected(run.failure());
  if (auto failed = failed_cut(*run, folder, input)) return trim_failed(std::move(*failed));
  // A cut that does not decode whole, or of another codec than asked, is not delivered.
  if (const std::string why = unsound_cut(job.ffmpeg, *work, args, container, *run); !why.empty())
    return trim_failed(make_error("FFmpeg wrote no whole " + to_upper_ascii(container) + " file: " + why));
  std::string reported = sanitize_utf8(output);
  fs::path landed = target;
  const std::uint64_t written = fs::file_size(*work, ec);
  // Nothing written: the work file goes, and an older file under the name stays.
  if (!ec && written > 0) {
    // An older file under the name is replaced, as asked; a name that was free when the cut
    // began never takes the place of a file that appeared there meanwhile.
    DeliverySpec spec;
    spec.final_path = target;
    struct stat there {};
    spec.replace = ::lstat(target.c_str(), &there) == 0;
    spec.mode_source = fs::path(input);
    auto delivered = deliver_work_file(*work, spec);
    if (!delivered) return not_written(delivered.failure());
    work_file.delivered();
    if (*delivered != target) {
      landed = *delivered;
      reported = sanitize_utf8(delivered->string());
    }
  }
  struct stat out {};
  const std::uint64_t size = ::stat(landed.c_str(), &out) == 0 ? static_cast<std::uint64_t>(out.st_size) : 0;
  // A cut asked to run past the end holds what the file has from its start.
  double length = duration;
  if (probe && probe->duration > 0 && start + duration > probe->duration) length = probe->duration - start;
  TrimVideoResult answer{.duration = length, .output_path = reported, .output_size = size, .note = stream_note};
  std::string& note = answer.note;
  if (picture_subtitles > 0)
    note += std::string(note.empty() ? "" : "; ") +
            "a cut keeps text subtitles only: " + std::to_string(picture_subtitles) +
            (picture_subtitles == 1 ? " subtitle stream is dropped" : " subtitle streams are dropped");
  // A cut is never swapped for its source, as a compressed copy would be: the user asked
  // for the stretch. That it came out larger is said instead.
  if (size > static_cast<std::uint64_t>(st.st_size))
    note = trim_larger_note(size, static_cast<std::uint64_t>(st.st_size)) + (note.empty() ? "" : "; " + note);
  return TrimOutcome(std::move(answer));
}

}  // namespace qv
