#include "engine/ffmpeg/containers.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qv {

namespace {

using namespace std::string_view_literals;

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
constexpr std::array<std::string_view, 0> kNone = {};

// Containers a user picks first, in the order a refusal suggests them.
constexpr std::array kSuggested = {"mp4"sv, "mkv"sv, "mov"sv, "webm"sv};

const std::array<ContainerEntry, 18> kTable = {{
    {"mp4", "MP4", kMp4, "aac", false},
    {"mov", "MOV", kMov, "aac", false},
    {"mkv", "MKV", kAll, "aac", false},
    {"webm", "WebM", kVp9, "libopus", false},
    {"avi", "AVI", kAvi, "aac", true},  // times no frame itself
    {"wmv", "WMV", kAsf, "aac", false},
    {"flv", "FLV", kH264, "aac", false},
    {"m4v", "M4V", kH264, "aac", false},
    {"3gp", "3GP", kH264, "aac", false},
    // MPEG program streams take no AAC, and time only the first frame that starts in each packet.
    {"mpeg", "MPEG", kH264, "mp2", true},
    {"mpg", "MPG", kH264, "mp2", true},
    {"vob", "VOB", kH264, "mp2", true},
    {"ts", "TS", kTs, "aac", false},
    {"mts", "MTS", kTs, "aac", false},
    // Their own branches: no video encoder is asked of them.
    {"gif", "GIF", kNone, "", false},
    {"mp3", "MP3", kNone, "libmp3lame", false},
    {"m4a", "M4A", kNone, "aac", false},
    {"wav", "WAV", kNone, "pcm_s16le", false},
}};

}  // namespace

std::span<const std::string_view> video_encoders() { return kEncoders; }

std::span<const ContainerEntry> container_table() { return kTable; }

const ContainerEntry* find_container(std::string_view ext) {
  for (const auto& c : kTable)
    if (c.extension == ext) return &c;
  return nullptr;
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
  return e;
}

std::string_view encoder_display_name(std::string_view e) {
  if (e == "libx264") return "H.264";
  if (e == "libx265") return "H.265";
  if (e == "libvpx-vp9") return "VP9";
  if (e == "libsvtav1") return "AV1";
  if (e == "prores_ks") return "ProRes";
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
