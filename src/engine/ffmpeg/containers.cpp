#include "engine/ffmpeg/containers.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qv {

namespace {

using namespace std::string_view_literals;
using enum ContainerBranch;
using enum SubtitleSupport;

constexpr std::array kEncoders = {"libx264"sv, "libx265"sv, "libvpx-vp9"sv, "libsvtav1"sv, "prores_ks"sv};

// Found by writing each encoder into each container and decoding the result:
// H.265 gets no codec tag in AVI, VP9, ProRes and AV1 none in MPEG-TS, the
// MP4 family other than MP4 itself takes H.264 only, and SVT-AV1 hangs after
// a muxer refuses its stream (MOV, FLV, 3GP). MPEG program streams time only
// some of the frames, and no reader recovers H.265's timing from them.
constexpr std::array kAll = {"libx264"sv, "libx265"sv, "libvpx-vp9"sv, "libsvtav1"sv, "prores_ks"sv};
constexpr std::array kMp4 = {"libx264"sv, "libx265"sv, "libvpx-vp9"sv, "libsvtav1"sv};
constexpr std::array kMov = {"libx264"sv, "libx265"sv, "prores_ks"sv};
constexpr std::array kAvi = {"libx264"sv, "libvpx-vp9"sv, "libsvtav1"sv, "prores_ks"sv};
constexpr std::array kAsf = {"libx264"sv, "libvpx-vp9"sv, "libsvtav1"sv};
constexpr std::array kTs = {"libx264"sv, "libx265"sv};
constexpr std::array kH264 = {"libx264"sv};
constexpr std::array kVp9 = {"libvpx-vp9"sv};
constexpr std::array kTheora = {"libtheora"sv};

// Containers a user picks first, in the order a refusal suggests them.
constexpr std::array kSuggested = {"mp4"sv, "mkv"sv, "mov"sv, "webm"sv};

const std::array<ContainerEntry, 23> kTable = {{
    {.extension = "mp4",
     .name = "MP4",
     .video = kMp4,
     .audio = "aac",
     .subtitles = Mp4Text,
     .faststart = true,
     .cover = true},
    {.extension = "mov", .name = "MOV", .video = kMov, .audio = "aac", .subtitles = Mp4Text, .faststart = true},
    {.extension = "mkv", .name = "MKV", .video = kAll, .audio = "aac", .subtitles = Matroska, .attachments = true},
    // VP9 whatever was asked: WebM holds no other video.
    {.extension = "webm",
     .name = "WebM",
     .video = kVp9,
     .audio = "libopus",
     .subtitles = WebVtt,
     .sole_video = "libvpx-vp9"},
    // AVI times no frame itself.
    {.extension = "avi", .name = "AVI", .video = kAvi, .audio = "aac", .untimed_frames = true},
    {.extension = "wmv", .name = "WMV", .video = kAsf, .audio = "aac"},
    {.extension = "flv", .name = "FLV", .video = kH264, .audio = "aac", .several_audio = false},
    {.extension = "m4v",
     .name = "M4V",
     .video = kH264,
     .audio = "aac",
     .subtitles = Mp4Text,
     .faststart = true,
     .cover = true},
    {.extension = "3gp", .name = "3GP", .video = kH264, .audio = "aac", .subtitles = Mp4Text},
    // MPEG program streams take no AAC, and time only the first frame that starts in each packet:
    // a reader recovers the others only while frames come in the order they are shown.
    {.extension = "mpeg", .name = "MPEG", .video = kH264, .audio = "mp2", .untimed_frames = true, .shown_order = true},
    {.extension = "mpg", .name = "MPG", .video = kH264, .audio = "mp2", .untimed_frames = true, .shown_order = true},
    {.extension = "vob", .name = "VOB", .video = kH264, .audio = "mp2", .untimed_frames = true, .shown_order = true},
    {.extension = "ts", .name = "TS", .video = kTs, .audio = "aac"},
    {.extension = "mts", .name = "MTS", .video = kTs, .audio = "aac"},
    // Ogg holds Theora as its video, whatever was asked.
    {.extension = "ogv", .name = "OGV", .video = kTheora, .audio = "libvorbis", .sole_video = "libtheora"},
    // Their own branches: no video encoder is asked of them.
    {.extension = "gif", .name = "GIF", .branch = Gif, .several_audio = false},
    {.extension = "mp3",
     .name = "MP3",
     .audio = "libmp3lame",
     .branch = AudioOnly,
     .several_audio = false,
     .cover = true},
    {.extension = "m4a", .name = "M4A", .audio = "aac", .branch = AudioOnly, .cover = true},
    {.extension = "wav", .name = "WAV", .audio = "pcm_s16le", .branch = AudioOnly, .several_audio = false},
    {.extension = "ogg", .name = "OGG", .audio = "libvorbis", .branch = AudioOnly},
    {.extension = "oga", .name = "OGA", .audio = "libvorbis", .branch = AudioOnly},
    {.extension = "opus", .name = "Opus", .audio = "libopus", .branch = AudioOnly},
    {.extension = "flac", .name = "FLAC", .audio = "flac", .branch = AudioOnly, .several_audio = false},
}};

}  // namespace

std::span<const std::string_view> video_encoders() { return kEncoders; }

std::span<const ContainerEntry> container_table() { return kTable; }

const ContainerEntry* find_container(std::string_view ext) {
  for (const auto& c : kTable)
    if (c.extension == ext) return &c;
  return nullptr;
}

ContainerBranch container_branch(std::string_view ext) {
  const ContainerEntry* c = find_container(ext);
  return c ? c->branch : ContainerBranch::Video;
}

bool container_holds(const ContainerEntry& c, std::string_view encoder) {
  return std::find(c.video.begin(), c.video.end(), encoder) != c.video.end();
}

std::string_view codec_of_encoder(std::string_view e) {
  if (e == "libx264") return "h264";
  if (e == "libx265") return "hevc";
  if (e == "libvpx-vp9") return "vp9";
  if (e == "libsvtav1") return "av1";
  if (e == "prores_ks") return "prores";
  if (e == "libmp3lame") return "mp3";
  if (e == "libopus") return "opus";
  if (e == "libvorbis") return "vorbis";
  if (e == "libtheora") return "theora";
  return e;
}

std::string_view encoder_display_name(std::string_view e) {
  if (e == "libx264") return "H.264";
  if (e == "libx265") return "H.265";
  if (e == "libvpx-vp9") return "VP9";
  if (e == "libsvtav1") return "AV1";
  if (e == "prores_ks") return "ProRes";
  if (e == "libtheora") return "Theora";
  return e;
}

std::optional<std::string> container_refusal(std::string_view ext, std::string_view encoder) {
  const ContainerEntry* c = find_container(ext);
  if (!c || c->video.empty() || container_holds(*c, encoder)) return std::nullopt;
  std::vector<std::string_view> choices;
  for (auto s : kSuggested)
    if (const ContainerEntry* o = find_container(s); o && container_holds(*o, encoder)) choices.push_back(o->name);
  std::string line = std::string(encoder_display_name(encoder)) + " cannot be written into " + std::string(c->name);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    line += i == 0 ? "; choose " : i + 1 == choices.size() ? " or " : ", ";
    line += choices[i];
  }
  return line;
}

}  // namespace qv
