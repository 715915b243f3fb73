#include "engine/video/encode_settings.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/fs.h"
#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/runner.h"
#include "engine/formats.h"

namespace qv {

namespace {

// Truncated toward zero, held within 0 and the largest 32-bit value (NaN gives 0).
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// What a kept subtitle stream is counted at against a size target: text takes a few bytes a
// second, and the measured second aim takes what a picture subtitle really holds.
constexpr double kSubtitleKbps = 2.0;
// MPEG-TS packets cost beside the streams: 188-byte packets, each frame's headers and the tables
// sent many times a second take a rate of their own and a share of the streams' (FFmpeg's muxer
// on 2 s and 3 s clips at 10 and 25 frames a second). MP4 and its kin fit in the general margin.
constexpr double kTsMuxingKbps = 52.0;
constexpr double kTsMuxingShare = 0.03;

std::string kbps_text(std::uint64_t kbps) { return std::to_string(kbps) + "k"; }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The descriptor of the encoder the argument list writes; none in the GIF and audio branches.
const VideoEncoder* written_encoder(const VideoEncodeSettings& s) {
  return find_video_encoder(written_video_encoder(s));
}

std::string container_name(const std::string& c) {
  if (const ContainerEntry* row = find_container(c)) return std::string(row->name);
  std::string up = c;
  for (char& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return up;
}

}  // namespace

bool is_video_output_container(std::string_view ext) {
  if (container_branch(ext) != ContainerBranch::Video || find_container(ext)) return true;
  return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end();
}

std::string resolve_output_container(const CompressionOptions& options, const std::string& source_extension) {
  const auto& format = options.video_format;
  if (!format) return source_extension;
  const std::string lower = to_lower_utf8(*format);
  // An image format (the watcher's "jpeg", a tool client's "webp") or any other
  // name would put H.264 under a name that does not say so.
  if (lower.empty() || lower == "original" || !is_video_output_container(lower)) return source_extension;
  return lower;
}

std::string video_encoder_for(const std::string& codec) { return std::string(asked_video_encoder(codec).name); }

std::string scale_filter_for(const std::string& resolution) {
  static constexpr struct {
    std::string_view name;
    int long_side, short_side;
  } kClasses[] = {
      {"4k", 3840, 2160}, {"1080p", 1920, 1080}, {"720p", 1280, 720}, {"480p", 854, 480}, {"360p", 640, 360}};
  for (const auto& c : kClasses) {
    if (resolution != c.name) continue;
    // FFmpeg has turned a rotated picture upright before this filter, so iw and ih are as shown.
    // A picture within the box is only evened (an odd width makes H.264 fail). Else the side
    // that meets the box first takes the box's, and the other follows the aspect (-2: to the
    // nearest even number, which stays within the box: its sides are even).
    const std::string l = std::to_string(c.long_side), s = std::to_string(c.short_side);
    const std::string box_w = "if(gte(iw,ih)," + l + "," + s + ")", box_h = "if(gte(iw,ih)," + s + "," + l + ")";
    const std::string fits = "lte(iw," + box_w + ")*lte(ih," + box_h + ")";
    const std::string width_bound = "gte(iw*" + box_h + ",ih*" + box_w + ")";
    return "scale=w='if(" + fits + ",trunc(iw/2)*2,if(" + width_bound + "," + box_w + ",-2))':h='if(" + fits +
           ",trunc(ih/2)*2,if(" + width_bound + ",-2," + box_h + "))'";
  }
  return "scale=trunc(iw/2)*2:trunc(ih/2)*2";
}

std::string deinterlace_filter(FieldOrder order) {
  switch (order) {
    case FieldOrder::TopFirst: return "bwdif=mode=send_frame:parity=tff:deint=all";
    case FieldOrder::BottomFirst: return "bwdif=mode=send_frame:parity=bff:deint=all";
    case FieldOrder::Interlaced: return "bwdif=mode=send_frame:parity=auto:deint=all";
    case FieldOrder::Unknown:
    case FieldOrder::Progressive: break;
  }
  return "";
}

std::vector<std::string> frame_time_arguments(const std::string& container) {
  // Frames of the same time are dropped ("vfr"), as a muxer would refuse them.
  if (one_of(container, {"mp4", "mov", "m4v", "3gp", "mkv", "webm", "ts", "mts"}))
    return {"-fps_mode:v", "vfr", "-enc_time_base:v", "-1"};
  return {};
}

std::uint32_t crf_from_options(const CompressionOptions& options) {
  if (options.video_crf) return static_cast<std::uint32_t>(*options.video_crf);
  if (const auto& q = options.quality) {
    const double r = std::round(static_cast<double>(*q) / 100.0 * 17.0);
    // Above the page's percentages the rate factor would go below zero: 0 is the best quality.
    return r >= 35.0 ? 0u : static_cast<std::uint32_t>(35.0 - r);
  }
  return 23;
}

VideoEncodeSettings derive_video_encode_settings(const CompressionOptions& opts, const std::string& container,
                                                 const std::optional<VideoMetadata>& probe, std::uint64_t source_size) {
  VideoEncodeSettings s;
  s.container = container;
  s.target_size_mode = opts.target_size_mode;
  s.target_size_mb = opts.video_target_size_mb;
  s.audio_removed = opts.remove_audio;

  s.duration = probe ? probe->duration : VIDEO_FAILED_PROBE_DURATION;
  if (probe) {
    s.audio_streams = probe->audio_streams;
    s.subtitle_codecs = probe->subtitle_codecs;
    s.cover_pictures = probe->cover_pictures;
    s.attachments = probe->attachments;
    s.source_video_codec = probe->video_codec;
    s.source_alpha = probe->alpha;
    s.source_hdr = probe->hdr;
    s.source_hdr_in_container = probe->hdr_in_container;
    s.source_field_order = probe->field_order;
  }
  if (probe && probe->bitrate_kbps) {
    s.source_kbps = *probe->bitrate_kbps;
  } else if (s.duration > 0 && source_size != 0) {
    s.source_kbps = to_u32(static_cast<double>(source_size) * 8.0 / s.duration / 1000.0);
  } else {
    s.source_kbps = VIDEO_DEFAULT_SOURCE_KBPS;
  }

  if (s.target_size_mode && s.target_size_mb > 0) {
    const double divisor = s.duration > 0.05 ? s.duration : 1.0;
    const double total = s.target_size_mb * 1024.0 * 1024.0 * 8.0 * 0.94 / divisor / 1000.0;
    double audio = 0.0;
    if (!s.audio_removed) audio = total < 200 ? std::clamp(total * 0.2, 32.0, 64.0) : 128.0;
    // Every sound track written takes its rate, each kept subtitle a little, and the container's
    // packets their share; without a probe one sound track is counted, as with a plain MP4.
    const bool counted = probe && probe->opened;
    std::size_t tracks = s.audio_removed ? 0 : 1;
    if (counted && !s.audio_removed && container_branch(container) == ContainerBranch::Video)
      tracks = holds_several_audio(container) ? probe->audio_streams : std::min<std::size_t>(probe->audio_streams, 1);
    double others = audio * static_cast<double>(tracks);
    for (const auto& enc : subtitle_encoders(container, s.subtitle_codecs))
      if (!enc.empty()) others += kSubtitleKbps;
    double video = total - others;
    if (container == "ts" || container == "mts") video = (video - kTsMuxingKbps) / (1.0 + kTsMuxingShare);
    video = std::max(video, 50.0);
    s.video_kbps = to_u32(video);
    s.audio_kbps = to_u32(audio);
  } else {
    s.video_kbps = to_u32(std::max(static_cast<double>(s.source_kbps) * 0.7, static_cast<double>(VIDEO_MIN_KBPS)));
    s.audio_kbps = s.audio_removed ? 0 : VIDEO_AUDIO_KBPS;
  }
  s.video_rate = kbps_text(s.video_kbps);
  s.buffer_size = kbps_text(2ull * s.video_kbps);
  s.audio_rate = kbps_text(s.audio_kbps);

  const auto& codec = opts.video_codec;
  s.encoder = video_encoder_for(codec ? to_lower_utf8(*codec) : std::string("h264"));
  s.crf = crf_from_options(opts);
  if (opts.preset) s.preset = *opts.preset;
  s.scale_filter = scale_filter_for(opts.video_resolution.value_or("original"));
  if (const auto& f = opts.video_framerate; f && !f->empty() && *f != "original") s.frame_rate = *f;
  return s;
}

bool holds_several_audio(const std::string& c) {
  const ContainerEntry* row = find_container(c);
  return !row || row->several_audio;
}

bool is_text_subtitle(std::string_view codec) {
  return one_of(codec, {"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"});
}

std::vector<std::string> subtitle_encoders(const std::string& c, const std::vector<std::string>& codecs) {
  const ContainerEntry* row = find_container(c);
  const SubtitleSupport held = row ? row->subtitles : SubtitleSupport::None;
  const bool mkv = held == SubtitleSupport::Matroska;
  const bool mp4 = held == SubtitleSupport::Mp4Text;
  std::vector<std::string> out;
  for (const auto& codec : codecs) {
    const bool text = is_text_subtitle(codec);
    const bool picture = one_of(codec, {"dvd_subtitle", "hdmv_pgs_subtitle", "dvb_subtitle"});
    if (mkv && (picture || one_of(codec, {"subrip", "srt", "ass", "ssa", "webvtt"}))) out.emplace_back("copy");
    else if (mkv && text) out.emplace_back("srt");
    else if (mp4 && text) out.emplace_back("mov_text");
    else if (held == SubtitleSupport::WebVtt && text) out.emplace_back("webvtt");
    else out.emplace_back();
  }
  return out;
}

std::string video_stream_note(const VideoEncodeSettings& s) {
  const std::string& c = s.container;
  const std::string name = container_name(c);
  std::vector<std::string> parts;
  if (!s.audio_removed && s.audio_streams > 0) {
    if (container_branch(c) == ContainerBranch::Gif)
      parts.push_back("GIF holds no sound: " +
                      std::string(s.audio_streams > 1 ? "the sound tracks are dropped" : "the sound track is dropped"));
    else if (s.audio_streams > 1 && !holds_several_audio(c))
      parts.push_back(name + " holds one sound track: the first of " + std::to_string(s.audio_streams) + " is kept");
  }
  if (!s.subtitle_codecs.empty()) {
    const auto enc = subtitle_encoders(c, s.subtitle_codecs);
    const auto dropped = static_cast<std::size_t>(std::count(enc.begin(), enc.end(), std::string()));
    if (dropped > 0) {
      const bool some = dropped < enc.size();
      parts.push_back(name + " cannot hold " + (some ? "picture subtitles" : "these subtitles") + ": " +
                      std::to_string(dropped) +
                      (dropped == 1 ? " subtitle stream is dropped" : " subtitle streams are dropped"));
    }
  }
  const ContainerEntry* row = find_container(c);
  if (!s.cover_pictures.empty() && !(row && row->cover))
    parts.push_back(name + " cannot hold a cover picture: it is dropped");
  if (s.attachments > 0 && !(row && row->attachments))
    parts.push_back(name + " cannot hold attached files: " +
                    (s.attachments == 1 ? std::string("1 attachment (a font) is dropped")
                                        : std::to_string(s.attachments) + " attachments (fonts) are dropped"));
  // An encoder that takes no mastering display as parameters gets none from FFmpeg either; WebM and
  // Matroska get one only from the source's container.
  if (const VideoEncoder* e = written_encoder(s);
      hdr_handling(s) == HdrHandling::Keep && !e->hdr_params && !s.hdr_side_data.empty() && !s.source_hdr_in_container)
    parts.push_back(std::string(e->display_name) +
                    " keeps the HDR colours but not the mastering display and light levels; " +
                    encoder_choices([](const VideoEncoder& o) { return o.hdr_params != nullptr; }) + " keep them");
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : "; ") + p;
  return line;
}

HdrHandling hdr_handling(const VideoEncodeSettings& s) {
  if (!s.source_hdr || container_branch(s.container) != ContainerBranch::Video) return HdrHandling::None;
  const VideoEncoder* e = written_encoder(s);
  return e && !e->hdr_pixels.empty() ? HdrHandling::Keep : HdrHandling::ToSdr;
}

std::string hdr_side_data_params(const VideoEncodeSettings& s) {
  if (hdr_handling(s) != HdrHandling::Keep) return "";
  const VideoEncoder* e = written_encoder(s);
  return e->hdr_params ? e->hdr_params(s.hdr_side_data) : "";
}

bool keeps_alpha(const VideoEncodeSettings& s) {
  const VideoEncoder* e = written_encoder(s);
  return s.source_alpha && e && !e->alpha_pixels.empty() && (s.container == "webm" || s.container == "mkv");
}

namespace {

// The cover pictures the output keeps: the container holds one (the audio branch takes the first).
std::vector<std::size_t> kept_covers(const VideoEncodeSettings& s) {
  const ContainerEntry* row = find_container(s.container);
  if (!row || !row->cover || s.cover_pictures.empty()) return {};
  if (row->branch == ContainerBranch::AudioOnly) return {s.cover_pictures.front()};
  return s.cover_pictures;
}

bool keeps_attachments(const VideoEncodeSettings& s) {
  const ContainerEntry* row = find_container(s.container);
  return s.attachments > 0 && row && row->attachments;
}

}  // namespace

std::vector<std::string> stream_map_arguments(const VideoEncodeSettings& s) {
  const std::string& c = s.container;
  const ContainerBranch branch = container_branch(c);
  if (branch == ContainerBranch::Gif) return {};
  const auto covers = kept_covers(s);
  if (branch == ContainerBranch::AudioOnly) {
    if (s.audio_streams < 2 && covers.empty()) return {};
    std::vector<std::string> a = {"-map", holds_several_audio(c) ? "0:a" : "0:a:0"};
    if (!covers.empty()) a.insert(a.end(), {"-map", "0:v:" + std::to_string(covers.front())});
    return a;
  }
  const auto enc = subtitle_encoders(c, s.subtitle_codecs);
  const bool subtitles = std::count(enc.begin(), enc.end(), std::string()) < static_cast<std::ptrdiff_t>(enc.size());
  // With a cover picture FFmpeg's own choice could take the cover for the video.
  if (s.audio_streams < 2 && !subtitles && s.cover_pictures.empty() && !keeps_attachments(s)) return {};
  // The first video that is no cover picture, as FFmpeg's own choice would take it.
  std::vector<std::string> a = {"-map", "0:V:0?"};
  if (!s.audio_removed) a.insert(a.end(), {"-map", holds_several_audio(c) ? "0:a?" : "0:a:0?"});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i].empty()) continue;
    a.insert(a.end(), {"-map", "0:s:" + std::to_string(i), "-c:s:" + std::to_string(kept++), enc[i]});
  }
  for (std::size_t v : covers) a.insert(a.end(), {"-map", "0:v:" + std::to_string(v)});
  if (keeps_attachments(s)) a.insert(a.end(), {"-map", "0:t", "-c:t", "copy"});
  return a;
}

std::string written_video_encoder(const VideoEncodeSettings& s) {
  const ContainerEntry* row = find_container(s.container);
  if (!row) return s.encoder;
  if (row->branch != ContainerBranch::Video) return "";
  return row->sole_video ? std::string(row->sole_video->name) : s.encoder;
}

std::optional<std::string> video_encode_refusal(const VideoEncodeSettings& s) {
  const std::string encoder = written_video_encoder(s);
  if (encoder.empty()) return std::nullopt;
  if (auto why = container_refusal(s.container, encoder)) return why;
  if (const VideoEncoder* e = find_video_encoder(encoder); e && !e->rate_control && s.target_size_mode)
    return std::string(e->display_name) + " has no rate control, so it cannot aim at a target size; choose " +
           encoder_choices([](const VideoEncoder& o) { return o.rate_control; });
  return std::nullopt;
}

std::vector<std::string> build_transcode_arguments(const VideoEncodeSettings& s, const std::string& input,
                                                   const std::string& output) {
  std::vector<std::string> a = {kFfmpegQuietBanner, "-y"};
  if (keeps_alpha(s)) a.insert(a.end(), {"-c:v", std::string(alpha_decoder(s.source_video_codec))});
  a.insert(a.end(), {"-i", input});
  const auto maps = stream_map_arguments(s);
  a.insert(a.end(), maps.begin(), maps.end());
  const auto covers = kept_covers(s);
  // A cover picture is copied as it is: the filter and the pixel format are the video's alone.
  const bool video_covers = !covers.empty() && container_branch(s.container) == ContainerBranch::Video;
  const HdrHandling hdr = hdr_handling(s);
  // Fields are made whole before anything scales the picture or maps its colours.
  const std::string deinterlace = deinterlace_filter(s.source_field_order);
  const std::string fields = deinterlace.empty() ? "" : deinterlace + ",";
  const std::string filter =
      fields + (hdr == HdrHandling::ToSdr ? std::string(kHdrToSdrFilter) + "," + s.scale_filter : s.scale_filter);
  const VideoEncoder* written = written_encoder(s);
  const std::string_view pixels = keeps_alpha(s)             ? written->alpha_pixels
                                  : hdr == HdrHandling::Keep ? written->hdr_pixels
                                  : written                  ? written->pixels
                                                             : std::string_view("yuv420p");
  if (covers.empty() || video_covers)
    a.insert(a.end(), {video_covers ? "-filter:v:0" : "-vf", filter, video_covers ? "-pix_fmt:v:0" : "-pix_fmt",
                       std::string(pixels)});
  if (hdr == HdrHandling::ToSdr) a.insert(a.end(), kSdrColourTags.begin(), kSdrColourTags.end());
  // An opaque output must not say it has an alpha plane.
  if (s.source_alpha && !keeps_alpha(s)) a.insert(a.end(), {"-metadata:s:v:0", "alpha_mode="});
  if (s.frame_rate) a.insert(a.end(), {"-r", *s.frame_rate});
  // A frame rate asked for counts frames at that rate.
  else
    for (const auto& arg : frame_time_arguments(s.container)) a.push_back(arg);
  const std::string& c = s.container;
  const ContainerEntry* row = find_container(c);
  const ContainerBranch branch = row ? row->branch : ContainerBranch::Video;
  if (row && row->sole_video) {
    // The container's own arguments: its encoder whatever was asked, and no preset; the bit rate
    // beside the rate factor of an encoder that takes one (VP9 in WebM), else alone (Theora in Ogg).
    a.insert(a.end(), {"-c:v", std::string(row->sole_video->name)});
    if (s.target_size_mode)
      a.insert(a.end(), {"-b:v", s.video_rate, "-maxrate", s.video_rate, "-bufsize", s.buffer_size});
    else if (row->sole_video->rate_factor) a.insert(a.end(), {"-crf", std::to_string(s.crf), "-b:v", s.video_rate});
    else a.insert(a.end(), {"-b:v", s.video_rate});
    if (s.audio_removed) a.push_back("-an");
    else a.insert(a.end(), {"-c:a", std::string(row->audio), "-b:a", s.audio_rate});
  } else if (branch == ContainerBranch::AudioOnly) {
    if (covers.empty()) a.push_back("-vn");
    else a.insert(a.end(), {"-c:v", "copy", "-disposition:v:0", "attached_pic"});
    a.insert(a.end(), {"-c:a", std::string(row->audio)});
    // PCM and FLAC take no bit rate: they keep every sample.
    if (!row->audio.starts_with("pcm_") && row->audio != "flac") a.insert(a.end(), {"-b:a", "192k"});
  } else if (branch == ContainerBranch::Gif) {
    a.insert(a.end(),
             {"-vf", fields + "scale=trunc(iw/2)*2:trunc(ih/2)*2,fps=15,split[s0][s1];[s0]palettegen=max_colors=128:"
                              "stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=3"});
  } else {
    a.insert(a.end(), {"-c:v", s.encoder});
    const VideoEncoder* e = find_video_encoder(s.encoder);
    const std::string preset = e && e->preset ? e->preset(s.preset) : s.preset;
    const RateAsk ask{s.target_size_mode, s.crf, s.video_rate, s.buffer_size, preset};
    (e ? e->rate_arguments : usual_rate_arguments)(ask, a);
    if (e && !e->params_option.empty()) {
      std::string params(e->params);
      auto add = [&params](std::string_view p) {
        if (!p.empty()) params.append(params.empty() ? "" : ":").append(p);
      };
      if (s.target_size_mode) add(e->target_params);
      add(hdr_side_data_params(s));
      if (!params.empty()) {
        a.insert(a.end(), e->params_lead.begin(), e->params_lead.end());
        a.insert(a.end(), {std::string(e->params_option), params});
      }
    }
    if (e && row && row->shown_order)
      a.insert(a.end(), e->shown_order_arguments.begin(), e->shown_order_arguments.end());
    if (s.audio_removed) a.push_back("-an");
    else {
      // AAC, or what the container takes instead (MPEG audio in MPEG program streams).
      const std::string audio = row && !row->audio.empty() ? std::string(row->audio) : std::string("aac");
      a.insert(a.end(), {"-c:a", audio, "-b:a", s.audio_rate});
    }
    if (row && row->faststart) a.insert(a.end(), {"-movflags", "+faststart"});
    for (std::size_t i = 1; i <= covers.size(); ++i)
      a.insert(a.end(), {"-c:v:" + std::to_string(i), "copy", "-disposition:v:" + std::to_string(i), "attached_pic"});
  }
  a.insert(a.end(), {"-progress", "pipe:1", output});
  return a;
}

}  // namespace qv
