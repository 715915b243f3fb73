#pragma once
// One video encoder as the rest of the program asks it: FFmpeg's names for it and for the stream
// it writes, the containers it gives a playable file in, its rate control, pixel formats and own
// parameters. Each is a descriptor in video_encoders.cpp, listed once there; callers ask
// find_video_encoder() instead of comparing encoder names.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ffmpeg/hdr_side_data.h"

namespace qv {

// What an encode asks of the rate control: a rate factor held under a maximum rate, or (aiming
// at a target size) the bit rate itself.
struct RateAsk {
  bool target = false;
  std::uint32_t crf = 23;
  std::string_view rate;    // "2800k"
  std::string_view buffer;  // twice the rate
  std::string_view preset;  // the encoder's own name of it
};

// A rate factor under the maximum rate, or the bit rate held under itself; the preset with either.
void usual_rate_arguments(const RateAsk& ask, std::vector<std::string>& out);

struct VideoEncoder {
  std::string_view name;          // FFmpeg's encoder, as -c:v takes it
  std::string_view codec;         // FFmpeg's name of the stream it writes, as a read-back finds it
  std::string_view display_name;  // as a user reads it ("H.265")
  // The videoCodec values (lower case) that ask for it; none: it is written only where a
  // container holds no other video.
  std::span<const std::string_view> asked_as;
  // The containers (lower-case extensions) it gives a file in that FFmpeg reads back and decodes.
  std::span<const std::string_view> containers;

  // Its arguments after -c:v, in the encoder branch of the argument list.
  void (*rate_arguments)(const RateAsk& ask, std::vector<std::string>& out) = usual_rate_arguments;
  // Its name of a preset asked ("medium"); null: the name as asked.
  std::string (*preset)(const std::string& asked) = nullptr;
  // It can aim at a bit rate: without, a target size cannot be met and is refused up front.
  bool rate_control = true;
  // It takes a rate factor (-crf) where a container writes it with arguments of its own.
  bool rate_factor = true;
  // The highest video rate it accepts, kbit/s; 0: none of its own.
  std::uint32_t max_kbps = 0;

  // Its own parameters, joined by ":" under one option: those it always takes and those it takes
  // aiming at a target size; `params_lead` comes before the option. No option: it takes none.
  std::string_view params_option;
  std::span<const std::string_view> params_lead;
  std::string_view params;
  std::string_view target_params;

  // Its pixel formats: of a standard range picture, of a high dynamic range one it keeps (empty:
  // the picture is mapped onto standard range first), of one whose alpha plane it keeps (empty: none).
  std::string_view pixels = "yuv420p";
  std::string_view hdr_pixels;
  std::string_view alpha_pixels;
  // Its parameters that write the mastering display and light levels; null: it takes none.
  std::string (*hdr_params)(const HdrSideData& d) = nullptr;

  // What keeps its frames in the order they are shown, where a container needs that.
  std::span<const std::string_view> shown_order_arguments;
};

// The encoders a container names as its only video (WebM's, Ogg's).
namespace video_encoder {
extern const VideoEncoder kVp9, kTheora;
}  // namespace video_encoder

// Every encoder, in the order a choice lists them.
std::span<const VideoEncoder* const> video_encoders();
// The descriptor of FFmpeg's encoder `name`; null for a name the list does not know.
const VideoEncoder* find_video_encoder(std::string_view name);
// What a job writes when no codec, or one no encoder answers to, is asked: H.264.
const VideoEncoder& default_video_encoder();
// The encoder a videoCodec value (lower case) asks for; the default for any other.
const VideoEncoder& asked_video_encoder(std::string_view lower_codec);
// The codec as a user reads it ("H.265"); the text itself for a name the list does not know.
std::string_view encoder_display_name(std::string_view encoder);
// Whether `e` gives a playable file in the container `lower_ext`.
bool encoder_fits(const VideoEncoder& e, std::string_view lower_ext);
// The highest video rate every encoder accepts, kbit/s: a rate aimed at again stays within it.
std::uint32_t video_rate_ceiling_kbps();
// The display names of the encoders that can be asked for and `have` (H.264, H.265, VP9 or AV1),
// in the list's order, the last after "or".
std::string encoder_choices(bool (*have)(const VideoEncoder& e));

// SVT-AV1 numbers its presets (13 fastest, 0 slowest) and takes no name: the named presets map
// onto its scale; a number or an unknown text stays.
std::string svt_av1_preset(const std::string& preset);

// The decoder that keeps the alpha plane of a source of `codec` (FFmpeg's own drop it).
std::string_view alpha_decoder(std::string_view codec);

}  // namespace qv
