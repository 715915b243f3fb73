#include "engine/video/trim_arguments.h"

#include <cstdio>

#include "engine/ffmpeg/containers.h"
#include "engine/ffmpeg/runner.h"
#include "engine/video/encode_settings.h"

namespace qv {

namespace {

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

std::vector<std::string> trim_arguments(double start, double duration, const std::string& input,
                                        const std::string& output, const std::string& container,
                                        std::size_t audio_streams, const std::vector<CutCueFile>& cut_cues,
                                        std::size_t attachments, bool hdr, FieldOrder fields) {
  const std::string deinterlace = deinterlace_filter(fields);
  const std::string whole = deinterlace.empty() ? "" : deinterlace + ",";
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
            whole + "split[s0][s1];[s0]palettegen=stats_mode=diff[p];[s1][p]paletteuse",
            "-c:v",
            "gif",
            output};
  // H.264, or the first encoder the container holds where it holds no H.264 (VP9 in WebM).
  const VideoEncoder* video = &default_video_encoder();
  std::string audio = "aac";
  if (const ContainerEntry* c = find_container(container)) {
    if (c->branch == ContainerBranch::Video && !container_holds(*c, *video))
      for (const VideoEncoder* e : video_encoders())
        if (container_holds(*c, *e)) {
          video = e;
          break;
        }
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
  // picture keeps its times: where the first frame after the cut comes later than the cut, it
  // comes as late in the cut, as the sound's start does not move either.
  const std::string even = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
  a.insert(a.end(), {"-vf", whole + (hdr ? std::string(kHdrToSdrFilter) + "," + even : even)});
  if (hdr) a.insert(a.end(), kSdrColourTags.begin(), kSdrColourTags.end());
  const auto times = frame_time_arguments(container);
  a.insert(a.end(), times.begin(), times.end());
  a.insert(a.end(),
           {"-c:v", std::string(video->name), "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a",
            audio, "-b:a", "192k", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", output});
  return a;
}

}  // namespace qv
