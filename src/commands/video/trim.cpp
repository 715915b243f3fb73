#include "commands/video/trim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <tuple>

#include "commands/video/ffmpeg_download.h"
#include "commands/video/video_commands.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/output_check.h"
#include "engine/ffmpeg/runner.h"
#include "engine/output/delivery.h"
#include "engine/output/output_paths.h"
#include "engine/video/encode_settings.h"
#include "engine/video/transcode.h"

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

std::string to_upper_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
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
                                        const std::string& output, const std::string& container,
                                        std::size_t audio_streams, const std::vector<CutCueFile>& cut_cues,
                                        std::size_t attachments, bool hdr) {
  if (container_branch(container) == ContainerBranch::Gif)
    return {kFfmpegQuietBanner,
            "-y",
            "-ss",
            fixed3(start),
            "-i",
            input,
            "-t",
            fixed3(duration),
            "-vf",
            "split[s0][s1];[s0]palettegen=stats_mode=diff[p];[s1][p]paletteuse",
            "-c:v",
            "gif",
            output};
  std::string video = "libx264", audio = "aac";
  if (const ContainerEntry* c = find_container(container)) {
    if (!c->video.empty() && !container_holds(*c, video)) video = std::string(c->video.front());
    if (!c->audio.empty()) audio = std::string(c->audio);
  }
  // The cues come as inputs of their own, already cut: the seek before the source's input
  // moves its subtitles with it but never drops nor shortens a cue.
  const std::string cue_encoder = subtitle_encoders(container, {"subrip"}).front();
  const bool cues = !cue_encoder.empty() && !cut_cues.empty();
  std::vector<std::string> a = {kFfmpegQuietBanner, "-y", "-ss", fixed3(start), "-i", input};
  if (cues)
    for (const auto& f : cut_cues) a.insert(a.end(), {"-i", f.path});
  a.insert(a.end(), {"-t", fixed3(duration)});
  VideoEncodeSettings streams;
  streams.container = container;
  streams.audio_streams = audio_streams;
  streams.attachments = attachments;
  // The source's own subtitles come as the cut files above, never from the source.
  auto maps = stream_map_arguments(streams);
  if (cues && maps.empty()) maps = {"-map", "0:V:0?", "-map", holds_several_audio(container) ? "0:a?" : "0:a:0?"};
  a.insert(a.end(), maps.begin(), maps.end());
  if (cues)
    for (std::size_t k = 0; k < cut_cues.size(); ++k) {
      const CutCueFile& f = cut_cues[k];
      const std::string out = std::to_string(k);
      // ASS goes only where the container takes it as it is; its styles stay with it.
      const std::string encoder = cue_encoder == "copy" ? (f.ass ? "copy" : "srt") : cue_encoder;
      a.insert(a.end(), {"-map", std::to_string(k + 1) + ":s:0", "-c:s:" + out, encoder});
      // A cue file carries no stream metadata: the source stream's is written anew.
      if (!f.language.empty()) a.insert(a.end(), {"-metadata:s:s:" + out, "language=" + f.language});
      if (!f.title.empty()) a.insert(a.end(), {"-metadata:s:s:" + out, "title=" + f.title});
    }
  // The even-size filter: H.264 and 4:2:0 take no odd width or height (a 720x405 clip). The
  // picture starts at 0 even where the source's frames sit between the seek and the next frame.
  const std::string even = "scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS-STARTPTS";
  a.insert(a.end(), {"-vf", hdr ? std::string(kHdrToSdrFilter) + "," + even : even});
  if (hdr) a.insert(a.end(), kSdrColourTags.begin(), kSdrColourTags.end());
  a.insert(a.end(), {"-c:v", video, "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", audio, "-b:a",
                     "192k", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", output});
  return a;
}

namespace {

// "00:01:02,345" as seconds; none for anything else.
std::optional<double> subrip_time(std::string_view t) {
  const std::string text(trim(t));
  unsigned h = 0, m = 0, sec = 0, ms = 0;
  char a = 0, b = 0, c = 0;
  if (std::sscanf(text.c_str(), "%u%c%u%c%u%c%u", &h, &a, &m, &b, &sec, &c, &ms) != 7 || a != ':' || b != ':' ||
      (c != ',' && c != '.'))
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

std::string subrip_text(double v) {
  const long long ms = std::llround(std::max(v, 0.0) * 1000.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return buf;
}

// "0:01:02.34" (ASS's hours, minutes, seconds and hundredths) as seconds; none for anything else.
std::optional<double> ass_time(std::string_view t) {
  const std::string text(trim(t));
  unsigned h = 0, m = 0, sec = 0, cs = 0;
  char a = 0, b = 0, c = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%u%c%u%c%u%c%u%n", &h, &a, &m, &b, &sec, &c, &cs, &used) != 7 || a != ':' ||
      b != ':' || c != '.' || static_cast<std::size_t>(used) != text.size())
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec + cs / 100.0;
}

std::string ass_text(double v) {
  const long long cs = std::llround(std::max(v, 0.0) * 100.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return buf;
}

}  // namespace

std::string cut_ass(const std::string& ass, double start, double duration) {
  const double end = start + duration;
  std::string out;
  bool events = false;
  std::size_t start_field = 1, end_field = 2;  // Layer (or Marked), Start, End, ...
  std::size_t at = 0;
  while (at < ass.size()) {
    std::size_t nl = ass.find('\n', at);
    std::string line = ass.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? ass.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view t = trim(line);
    if (t.starts_with("[")) events = t == "[Events]";
    if (!events) {
      out += line + "\n";
      continue;
    }
    if (t.starts_with("Format:")) {
      std::size_t i = 0;
      for (std::string_view rest = t.substr(7); !rest.empty(); ++i) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = trim(rest.substr(0, comma));
        if (name == "Start") start_field = i;
        if (name == "End") end_field = i;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      out += line + "\n";
      continue;
    }
    const bool event = t.starts_with("Dialogue:") || t.starts_with("Comment:");
    if (!event) {
      out += line + "\n";
      continue;
    }
    // The fields up to End, each with its comma; the text after them stays as it is.
    const std::size_t colon = line.find(':');
    std::vector<std::size_t> commas;
    for (std::size_t p = line.find(',', colon);
         p != std::string::npos && commas.size() <= std::max(start_field, end_field); p = line.find(',', p + 1))
      commas.push_back(p);
    if (commas.size() <= std::max(start_field, end_field)) continue;
    auto field = [&](std::size_t i) {
      const std::size_t from = i == 0 ? colon + 1 : commas[i - 1] + 1;
      return std::pair{from, commas[i] - from};
    };
    const auto [s0, n0] = field(start_field);
    const auto [s1, n1] = field(end_field);
    auto t0 = ass_time(std::string_view(line).substr(s0, n0));
    auto t1 = ass_time(std::string_view(line).substr(s1, n1));
    if (!t0 || !t1 || *t1 <= start || *t0 >= end) continue;
    std::string cut = line;
    // The later field first, so the earlier one's place stays.
    const auto later =
        s0 > s1 ? std::tuple{s0, n0, std::max(*t0, start) - start} : std::tuple{s1, n1, std::min(*t1, end) - start};
    const auto earlier =
        s0 > s1 ? std::tuple{s1, n1, std::min(*t1, end) - start} : std::tuple{s0, n0, std::max(*t0, start) - start};
    cut.replace(std::get<0>(later), std::get<1>(later), ass_text(std::get<2>(later)));
    cut.replace(std::get<0>(earlier), std::get<1>(earlier), ass_text(std::get<2>(earlier)));
    out += cut + "\n";
  }
  return out;
}

std::string cut_subrip(const std::string& srt, double start, double duration) {
  std::string text;
  for (char ch : srt)
    if (ch != '\r') text += ch;
  const double end = start + duration;
  std::string out;
  int kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.find("\n\n", at);
    const std::string block = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    at = stop == std::string::npos ? text.size() : stop + 2;
    const std::size_t arrow = block.find("-->");
    if (arrow == std::string::npos) continue;
    const std::size_t line_start = block.rfind('\n', arrow);
    const std::size_t line_end = block.find('\n', arrow);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    const std::size_t to = line_end == std::string::npos ? block.size() : line_end;
    auto t0 = subrip_time(std::string_view(block).substr(from, arrow - from));
    auto t1 = subrip_time(std::string_view(block).substr(arrow + 3, to - arrow - 3));
    // A cue that ends where the stretch starts, or starts where it ends, shows nothing of it.
    if (!t0 || !t1 || *t1 <= start || *t0 >= end) continue;
    const std::string body = line_end == std::string::npos ? "" : block.substr(line_end + 1);
    out += std::to_string(++kept) + "\n" + subrip_text(std::max(*t0, start) - start) + " --> " +
           subrip_text(std::min(*t1, end) - start) + "\n" + body + "\n\n";
  }
  return out;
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

Result<json> trim_video(const json& options) {
  auto ffmpeg = ensure_ffmpeg(nullptr);
  if (!ffmpeg) return ffmpeg.failure();
  auto input_it = options.is_object() ? options.find("inputPath") : options.end();
  if (!options.is_object() || input_it == options.end() || !input_it->is_string())
    return make_error("Missing inputPath");
  const std::string input = input_it->get<std::string>();
  const double start = seconds_of(options, "startTime");
  const double end = seconds_of(options, "endTime");
  const double duration = trim_duration(start, end);
  if (holds_nul(input)) return make_error(std::string("Invalid path: ") + kNulInPathText);
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return make_error("Video file " + quoted_name(input) + " does not exist");
  // FFmpeg would wait for ever on a FIFO and read a device without end.
  if (!S_ISREG(st.st_mode)) return make_error("Video file " + quoted_name(input) + " is not a regular file");

  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(input), ec);
  auto input_arg = FfmpegFileArg::make(ec ? fs::path(input) : canonical);
  if (!input_arg) return input_arg.failure();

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
    return output_arg.failure();
  }
  // The streams the cut keeps; a file in which FFmpeg finds none is refused before it runs.
  const std::string container = to_lower_utf8(ext);
  std::optional<VideoMetadata> probe;
  if (auto m = get_video_metadata(input_arg->arg()); m.ok()) probe = *m;
  if (probe && unreadable_media(*probe)) {
    ::unlink(work->c_str());
    log_line("FFmpeg finds no stream in " + input + ": " + probe->reader_lines);
    return json{{"error", kNotAVideoText}, {"success", false}};
  }
  // What the probe shows cannot give a cut is refused before FFmpeg runs.
  if (auto why = probe ? trim_refusal(*probe, container, start) : std::nullopt) {
    ::unlink(work->c_str());
    return json{{"error", *why}, {"success", false}};
  }
  VideoEncodeSettings streams;
  streams.container = container;
  if (probe) {
    streams.audio_streams = probe->audio_streams;
    streams.subtitle_codecs = probe->subtitle_codecs;
    streams.attachments = probe->attachments;
  }
  // Text cues the container takes are read out as SubRip and cut here; picture subtitles
  // cannot be cut that way and are left out with a note.
  CueFiles cues;
  std::vector<CutCueFile> cue_files;
  const auto kept = subtitle_encoders(container, streams.subtitle_codecs);
  std::size_t picture_subtitles = 0;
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
      auto cues_text =
          run_ffmpeg(*ffmpeg,
                     {kFfmpegQuietBanner, "-v", "error", "-i", input_arg->arg(), "-map", "0:s:" + std::to_string(i),
                      "-c:s", ass && codec == "ass" ? "copy" : format, "-f", format, "-"},
                     read);
      if (cues_text && cues_text->success())
        file = cues.add(ass ? cut_ass(cues_text->out, start, duration) : cut_subrip(cues_text->out, start, duration),
                        ass ? ".ass" : ".srt");
    }
    if (file) {
      CutCueFile cut{*file, ass, "", ""};
      if (probe && i < probe->subtitle_languages.size()) cut.language = probe->subtitle_languages[i];
      if (probe && i < probe->subtitle_titles.size()) cut.title = probe->subtitle_titles[i];
      cue_files.push_back(std::move(cut));
    } else {
      ++picture_subtitles;
    }
  }
  const std::string stream_note = video_stream_note(streams);
  const std::vector<std::string> args =
      trim_arguments(start, duration, input_arg->arg(), output_arg->arg(), container, streams.audio_streams, cue_files,
                     streams.attachments, probe && probe->hdr);

  FfmpegRunOptions ro;
  ro.record_pid = false;  // a trim is not stopped by a cancel of video compression
  Result<ProcessResult> run = make_error("");
  for (int attempt = 0; attempt < 2; ++attempt) {
    run = run_ffmpeg(*ffmpeg, args, ro);
    if (!run || run->success()) break;
  }
  if (!run) {
    ::unlink(work->c_str());
    return run.failure();
  }
  // FFmpeg may end with 0 after a write found the disk full; what it wrote is cut short.
  if (!run->success() || says_disk_full(run->err)) {
    ::unlink(work->c_str());
    // FFmpeg's reason, without its description of the streams.
    const std::string err = sanitize_utf8(run->err);
    // FFmpeg's last distinct lines; its whole error text where those hold nothing but its summary.
    const std::string reason = ffmpeg_failure_reason(err);
    const std::string why = reason.empty() ? ffmpeg_error_lines(err) : reason;
    if (says_disk_full(err) || folder_disk_full(folder)) {
      log_line("FFmpeg failed on " + input + ": " + why);
      return json{{"error", kDiskFullText}, {"success", false}};
    }
    return json{{"error", why.empty() ? err : why}, {"success", false}};
  }
  // A cut that does not decode whole, or of another codec than asked, is not delivered.
  if (const ContainerBranch branch = container_branch(container); branch != ContainerBranch::AudioOnly) {
    std::string codec = "gif";
    if (branch != ContainerBranch::Gif) {
      const auto& arg = args[std::find(args.begin(), args.end(), "-c:v") - args.begin() + 1];
      codec = std::string(codec_of_encoder(arg));
    }
    std::string why = muxer_timing_error(run->err);
    if (why.empty())
      if (auto whole =
              check_output_stream(*ffmpeg, *work, StreamKind::Video, codec, {}, reader_rebuilds_timing(container));
          !whole)
        why = whole.error();
    if (!why.empty()) {
      ::unlink(work->c_str());
      return json{{"error", "FFmpeg wrote no whole " + to_upper_ascii(container) + " file: " + why},
                  {"success", false}};
    }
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
  json answer = {{"duration", std::isfinite(duration) ? json(duration) : json(nullptr)},
                 {"outputPath", reported},
                 {"outputSize", size},
                 {"success", true}};
  std::string note = stream_note;
  if (picture_subtitles > 0)
    note += std::string(note.empty() ? "" : "; ") +
            "a cut keeps text subtitles only: " + std::to_string(picture_subtitles) +
            (picture_subtitles == 1 ? " subtitle stream is dropped" : " subtitle streams are dropped");
  // A cut is never swapped for its source, as a compressed copy would be: the user asked
  // for the stretch. That it came out larger is said instead.
  if (size > static_cast<std::uint64_t>(st.st_size))
    note = trim_larger_note(size, static_cast<std::uint64_t>(st.st_size)) + (note.empty() ? "" : "; " + note);
  if (!note.empty()) answer["note"] = note;
  return answer;
}

namespace cmd {

CommandOutcome trim_video(const CommandRequest& req) { return qv::trim_video(req.args["options"]); }

}  // namespace cmd

}  // namespace qv
