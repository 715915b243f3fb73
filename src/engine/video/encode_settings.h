#pragma once
// How one video is encoded: the container, the encoder settings derived from
// the options and the probe, and FFmpeg's argument list. Pure computation: no
// file is read and no process started.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compression_options.h"
#include "engine/ffmpeg/video_encoders.h"
#include "engine/video/probe.h"

namespace qv {

inline constexpr double VIDEO_FAILED_PROBE_DURATION = 1.0;
inline constexpr std::uint32_t VIDEO_DEFAULT_SOURCE_KBPS = 2500;
inline constexpr std::uint32_t VIDEO_MIN_KBPS = 300;
inline constexpr std::uint32_t VIDEO_AUDIO_KBPS = 128;

// The containers a video may be written as: the video extensions and the
// branches of the argument list (gif, mp3, m4a, wav).
bool is_video_output_container(std::string_view lower_ext);

// The output's extension: the first present of videoFormat, format and
// outputFormat, lower-cased; "original", the empty text, a value that is no
// text, and a name that is no video or audio container keep `source_extension`.
std::string resolve_output_container(const CompressionOptions& options, const std::string& source_extension);

struct VideoEncodeSettings {
  bool target_size_mode = false;
  double target_size_mb = 0.0;
  bool audio_removed = false;
  std::uint32_t source_kbps = 0;
  std::uint32_t video_kbps = 0;
  std::uint32_t audio_kbps = 0;
  std::string video_rate;   // "{video_kbps}k"
  std::string buffer_size;  // "{2 x video_kbps}k"
  std::string audio_rate;   // "{audio_kbps}k"
  std::string encoder;
  std::uint32_t crf = 23;
  std::string preset = "veryfast";
  std::string scale_filter;
  std::optional<std::string> frame_rate;
  std::string container;
  double duration = VIDEO_FAILED_PROBE_DURATION;  // seconds, for progress
  // The source's streams as the probe found them (none known without a probe): every sound
  // track and subtitle the container can hold is mapped, the rest named in the job's note.
  std::size_t audio_streams = 0;
  std::vector<std::string> subtitle_codecs;
  std::vector<std::size_t> cover_pictures;  // their number among the source's video streams
  std::size_t attachments = 0;
  std::string source_video_codec;
  bool source_alpha = false;
  bool source_hdr = false;
  bool source_hdr_in_container = false;  // FFmpeg then writes the side data into the output's container
  HdrSideData hdr_side_data;             // of the first frame, read for an output that keeps the HDR
  FieldOrder source_field_order = FieldOrder::Progressive;
};

// The filter that makes whole pictures of woven fields, one frame for each frame, put ahead of
// every other: every output is written progressive. Empty for a progressive (or unknown) source.
std::string deinterlace_filter(FieldOrder order);

// Where the container keeps each frame's own time, the arguments that hand the encoder the
// source's time base and every frame's time as it is: a time base of one frame rounds a frame
// off its sound by up to half a frame (MKV sources, whose picture starts a little after the
// sound's, and cuts between frames). Empty elsewhere (AVI, MPEG program streams, Ogg and the
// rest count frames at one rate).
std::vector<std::string> frame_time_arguments(const std::string& container);

// How a high dynamic range source is written: kept (10 bits, its colour tags and light levels)
// where the encoder carries it, else mapped to standard range BT.709 and tagged so; none for a
// standard range source.
enum class HdrHandling { None, Keep, ToSdr };
// Light levels mapped onto standard range in linear light, then BT.709 8-bit 4:2:0. Mobius keeps
// what lies below reference white nearly as it is and rolls off only the highlights; Hable darkens
// the whole picture of a source mastered for 1000 cd/m2.
inline constexpr const char* kHdrToSdrFilter =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:"
    "r=tv,format=yuv420p";
// The tags of what that filter gives.
inline constexpr std::array<const char*, 6> kSdrColourTags = {"-color_primaries", "bt709", "-color_trc", "bt709",
                                                              "-colorspace",      "bt709"};
HdrHandling hdr_handling(const VideoEncodeSettings& s);

// The encoder's own parameters that write the source's mastering display and light levels
// (joined by ":"); empty when none is known, the HDR is not kept, or the encoder takes none.
std::string hdr_side_data_params(const VideoEncodeSettings& s);

// Whether the output keeps the source's alpha plane: VP9 written into WebM or Matroska.
bool keeps_alpha(const VideoEncodeSettings& s);

// Whether a subtitle codec (FFmpeg's name) is text rather than pictures.
bool is_text_subtitle(std::string_view codec);

// How each subtitle stream of the source goes into `container`: the encoder that writes it
// ("copy" or a conversion), or empty when the container cannot hold it.
std::vector<std::string> subtitle_encoders(const std::string& container, const std::vector<std::string>& codecs);

// Whether `container` holds more than one sound track.
bool holds_several_audio(const std::string& container);

// What the output will not carry of the source's streams, in one line ("FLV holds one sound
// track: the first of 2 is kept"); empty when every stream is kept or the user removed the sound.
std::string video_stream_note(const VideoEncodeSettings& s);

// The "-map" arguments that keep every stream `s` can carry, or none when FFmpeg's own choice
// (one video, one sound track) loses nothing; the subtitle encoders come with them.
std::vector<std::string> stream_map_arguments(const VideoEncodeSettings& s);

// Option readers, each a table of its own in the tests.
std::string video_encoder_for(const std::string& lower_codec);
// A resolution class bounds the picture as shown (after its rotation) by a box laid the way the
// picture lies: "720p" is 1280x720 for a landscape picture and 720x1280 for a portrait one. The
// picture shrinks to fit, keeping its aspect, and is never enlarged; both sides come out even.
std::string scale_filter_for(const std::string& resolution);
std::uint32_t crf_from_options(const CompressionOptions& options);

// The probe is none when it failed.
VideoEncodeSettings derive_video_encode_settings(const CompressionOptions& options, const std::string& container,
                                                 const std::optional<VideoMetadata>& probe, std::uint64_t source_size);

// The video encoder the argument list writes: WebM's branch always VP9, the
// GIF and audio branches none (empty).
std::string written_video_encoder(const VideoEncodeSettings& s);

// Why this encode cannot give a playable file, in one line, before FFmpeg is
// started: a container that cannot hold the encoder, or ProRes (which has no
// rate control) asked to reach a target size. None when it can be written.
std::optional<std::string> video_encode_refusal(const VideoEncodeSettings& s);

// FFmpeg's arguments (the program not included). `input` and `output` are
// handed over as they are: the caller passes absolute paths.
std::vector<std::string> build_transcode_arguments(const VideoEncodeSettings& s, const std::string& input,
                                                   const std::string& output);

}  // namespace qv
