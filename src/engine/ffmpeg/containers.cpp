/*
 * Answers what an output container can hold from one constant table that the other functions read
 * through find_container. A container and an encoder are matched by container_holds, which needs a
 * row of the Video branch and then leaves the verdict to encoder_fits. container_refusal builds on
 * both: it looks up the row, tests the pair, and tries the same encoder on the suggested
 * containers to word its advice. Nothing here changes after start-up, so the lookups share no
 * mutable state.
 */
#include "engine/ffmpeg/containers.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qv {

namespace {

using namespace std::string_view_literals;
using enum ContainerBranch;
using enum SubtitleSupport;

// Containers a user picks first, in the order a refusal suggests them.
constexpr std::array kSuggested = {"mp4"sv, "mkv"sv, "mov"sv, "webm"sv};

// The size is written out, so it must change with the rows: one row too many does not compile,
// while one too few leaves a blank entry whose empty extension would match a lookup of "".
// Designated fields must follow the declaration order of ContainerEntry.
const std::array<ContainerEntry, 23> kTable = {{
    {.extension = "mp4", .name = "MP4", .audio = "aac", .subtitles = Mp4Text, .faststart = true, .cover = true},
    {.extension = "mov", .name = "MOV", .audio = "aac", .subtitles = Mp4Text, .faststart = true},
    {.extension = "mkv", .name = "MKV", .audio = "aac", .subtitles = Matroska, .attachments = true},
    // VP9 whatever was asked: WebM holds no other video.
    {.extension = "webm", .name = "WebM", .audio = "libopus", .subtitles = WebVtt, .sole_video = &video_encoder::kVp9},
    // AVI times no frame itself.
    {.extension = "avi", .name = "AVI", .audio = "aac", .untimed_frames = true},
    {.extension = "wmv", .name = "WMV", .audio = "aac"},
    {.extension = "flv", .name = "FLV", .audio = "aac", .several_audio = false},
    {.extension = "m4v", .name = "M4V", .audio = "aac", .subtitles = Mp4Text, .faststart = true, .cover = true},
    {.extension = "3gp", .name = "3GP", .audio = "aac", .subtitles = Mp4Text},
    // MPEG program streams take no AAC, and time only the first frame that starts in each packet:
    // a reader recovers the others only while frames come in the order they are shown.
    {.extension = "mpeg", .name = "MPEG", .audio = "mp2", .untimed_frames = true, .shown_order = true},
    {.extension = "mpg", .name = "MPG", .audio = "mp2", .untimed_frames = true, .shown_order = true},
    {.extension = "vob", .name = "VOB", .audio = "mp2", .untimed_frames = true, .shown_order = true},
    {.extension = "ts", .name = "TS", .audio = "aac"},
    {.extension = "mts", .name = "MTS", .audio = "aac"},
    // Ogg holds Theora as its video, whatever was asked.
    {.extension = "ogv", .name = "OGV", .audio = "libvorbis", .sole_video = &video_encoder::kTheora},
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

std::span<const ContainerEntry> container_table() { return kTable; }

// Compares exactly, so "MP4" or ".mp4" finds nothing. The pointer leads into the static table and
// stays valid for the life of the program.
const ContainerEntry* find_container(std::string_view ext) {
  for (const auto& c : kTable)
    if (c.extension == ext) return &c;
  return nullptr;
}

ContainerBranch container_branch(std::string_view ext) {
  const ContainerEntry* c = find_container(ext);
  return c ? c->branch : ContainerBranch::Video;
}

// sole_video is not consulted: the answer concerns the encoder passed in, not the one that would
// finally be written.
bool container_holds(const ContainerEntry& c, const VideoEncoder& encoder) {
  return c.branch == ContainerBranch::Video && encoder_fits(encoder, c.extension);
}

bool container_holds(const ContainerEntry& c, std::string_view encoder) {
  const VideoEncoder* e = find_video_encoder(encoder);
  return e && container_holds(c, *e);
}

// Video encoders are looked up first; the three audio names below differ from their codec's name.
// Others, such as "aac" or "flac", fall through unchanged.
std::string_view codec_of_encoder(std::string_view e) {
  if (const VideoEncoder* video = find_video_encoder(e)) return video->codec;
  if (e == "libmp3lame") return "mp3";
  if (e == "libopus") return "opus";
  if (e == "libvorbis") return "vorbis";
  // This view still points at the caller's characters, so it must not outlive them.
  return e;
}

std::optional<std::string> container_refusal(std::string_view ext, std::string_view encoder) {
  const ContainerEntry* c = find_container(ext);
  // GIF and audio rows hold no video encoder by design, so they leave here without a refusal
  // instead of failing the test that follows.
  if (!c || c->branch != ContainerBranch::Video || container_holds(*c, encoder)) return std::nullopt;
  std::vector<std::string_view> choices;
  // The refused container cannot suggest itself, as it has just failed this same test. An encoder
  // name that find_video_encoder does not know fails for each of them, which leaves choices empty
  // and the sentence without advice.
  for (auto s : kSuggested)
    if (const ContainerEntry* o = find_container(s); o && container_holds(*o, encoder)) choices.push_back(o->name);
  std::string line = std::string(encoder_display_name(encoder)) + " cannot be written into " + std::string(c->name);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The first name gets "; choose ", the last of several " or ", those between ", ". Three names
    // give "; choose MP4, MKV or MOV", two give "; choose MP4 or MKV", and one gives "; choose
    // MP4".
    line += i == 0 ? "; choose " : i + 1 == choices.size() ? " or " : ", ";
    line += choices[i];
  }
  return line;
}

}  // namespace qv
