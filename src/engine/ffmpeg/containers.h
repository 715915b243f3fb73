#pragma once
// What each output container can hold, as Debian's FFmpeg writes it: a file
// FFmpeg reads back and decodes. Asked before FFmpeg starts, so a combination
// that cannot give a playable file is refused with its reason instead of
// "succeeding" with a stream nothing can decode.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ffmpeg/video_encoders.h"

namespace qv {

// Which part of the argument list writes a container: an encoded video, a
// palette picture, or the sound alone.
enum class ContainerBranch { Video, Gif, AudioOnly };

// The subtitles a container takes: Matroska holds text and picture subtitles,
// most as they are; the MP4 family holds text only, in its own format; WebM text as WebVTT.
enum class SubtitleSupport { None, Matroska, Mp4Text, WebVtt };

// A row names what sets it apart from a plain video container. The video encoders it holds
// say so themselves (VideoEncoder::containers); the GIF and audio branches hold none.
struct ContainerEntry {
  std::string_view extension;   // lower case, no dot
  std::string_view name;        // as a user reads it ("MP4")
  std::string_view audio;       // the audio encoder it takes for a kept sound track
  bool untimed_frames = false;  // some frames carry no time of their own: a reader rebuilds it
  ContainerBranch branch = ContainerBranch::Video;
  bool several_audio = true;  // holds more than one sound track; else only the first is kept
  SubtitleSupport subtitles = SubtitleSupport::None;
  bool faststart = false;    // its index can move to the front, so playback starts before the file is read whole
  bool shown_order = false;  // frames must come in the order they are shown, or their times are lost
  const VideoEncoder* sole_video = nullptr;  // the encoder it always writes, whatever was asked; none: the one asked
  bool cover = false;                        // holds a cover picture (an attached picture) as one
  bool attachments = false;                  // holds attached files (the fonts of ASS subtitles)
};

// The row of a container; none for a name the table does not know (FFmpeg then decides).
const ContainerEntry* find_container(std::string_view lower_ext);

// Every row, in the order of the table.
std::span<const ContainerEntry> container_table();

// The branch of a container; the generic video branch for a name the table does not know.
ContainerBranch container_branch(std::string_view lower_ext);

// Whether a video container holds the encoder (FFmpeg's name of it; false for a name no encoder has).
bool container_holds(const ContainerEntry& c, const VideoEncoder& encoder);
bool container_holds(const ContainerEntry& c, std::string_view encoder);

// The codec FFmpeg names a stream of `encoder` (video or audio) by; the text itself when unknown.
std::string_view codec_of_encoder(std::string_view encoder);

// One line naming both when `container` cannot hold `encoder`
// ("H.265 cannot be written into AVI; choose MP4, MKV or MOV"); none when it can
// or the container is unknown.
std::optional<std::string> container_refusal(std::string_view lower_ext, std::string_view encoder);

}  // namespace qv
