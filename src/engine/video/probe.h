#pragma once
// A media file's duration, overall bit rate and frame size, read from the
// description FFmpeg prints on stderr when it is given an input and no output.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/ffmpeg/hdr_side_data.h"

namespace qv {

// How the first video stream's frames are made: whole pictures, or two fields woven into each.
// Unknown where FFmpeg's description names no field order (some AVI, DV and WMV streams).
enum class FieldOrder {
  Unknown,
  Progressive,
  TopFirst,
  BottomFirst,
  Interlaced,  // the frames themselves say which field comes first
};

struct VideoMetadata {
  double duration = 0.0;  // seconds
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> width, height;  // present together
  // FFmpeg or the container's own sizes say the data ends early: a file still being
  // written, or cut short. Not part of the JSON form.
  bool truncated = false;
  // The streams FFmpeg found, so a job keeps every one it can (not part of the JSON form):
  // no video and no audio stream means FFmpeg cannot read the file as a video.
  std::size_t video_streams = 0;  // cover pictures not counted
  std::size_t audio_streams = 0;
  // Cover pictures (attached pictures), as their number among all video streams ("0:v:N").
  std::vector<std::size_t> cover_pictures;
  std::size_t attachments = 0;               // fonts and other attached files (Matroska)
  std::string video_codec;                   // of the first video stream that is no cover picture
  bool alpha = false;                        // that stream carries an alpha plane (VP8/VP9 in Matroska or WebM)
  bool hdr = false;                          // ... or a high dynamic range (PQ or HLG transfer)
  bool hdr_in_container = false;             // its mastering display or light levels stand in the container
  std::vector<std::string> subtitle_codecs;  // FFmpeg's codec names, in stream order
  // Their language ("fra") and title, empty where they have none: a stream written anew is given them.
  std::vector<std::string> subtitle_languages, subtitle_titles;
  // The first video stream's fields, as the probe names them.
  FieldOrder field_order = FieldOrder::Unknown;
  bool opened = false;       // FFmpeg described the input (an "Input #" or "Duration:" line)
  std::string reader_lines;  // FFmpeg's own lines when it could not, for the log
  // The reader (demuxer) FFmpeg opened the file with, which every later run of it names; and
  // the one it found for the content and refused (a playlist's, say). Not part of the JSON form.
  std::string reader, refused_reader;
};

// Why the file is not read at all: its content is no video or sound the program reads (a
// playlist, a list of other files), so FFmpeg's reader of it was refused. None otherwise.
std::optional<std::string> input_refusal(const VideoMetadata& m);

// FFmpeg could not open the file as media: text under a video's name, or a file cut
// before its index.
inline bool unreadable_media(const VideoMetadata& m) {
  return !m.opened && m.video_streams == 0 && m.audio_streams == 0;
}

// The user's line for a file in which FFmpeg finds no video or sound.
inline constexpr const char* kNotAVideoText = "The file is not a readable video";

// {duration, bitrateKbps, width, height} in this order; absent values and a
// duration that is not finite as null.
ordered_json video_metadata_json(const VideoMetadata& m);

// Reads FFmpeg's description (already valid UTF-8) line by line; for each
// field the last line that sets it wins. Never fails: no usable line gives
// duration 0 and the rest absent. FFmpeg's words for data that ends early
// mark the record truncated.
VideoMetadata parse_video_metadata(std::string_view description);

// Whether an MP4/MOV, Matroska/WebM or RIFF (AVI) file's top-level sizes reach past its
// end, or an MP4/MOV ends without its movie box; false for other files.
bool container_ends_early(const std::filesystem::path& path);

// Reads the side data FFmpeg's frame description ("showinfo") gives a frame; empty when none.
HdrSideData parse_hdr_side_data(std::string_view frame_description);

// The side data of the file's first video frame: encoders take it only as options, not from
// the frames. Empty when it has none or FFmpeg cannot read the frame. `reader` is the probe's.
HdrSideData probe_hdr_side_data(const std::filesystem::path& ffmpeg, const std::string& path,
                                std::string_view reader = {});

// Reads the counts of FFmpeg's field detector ("idet") over some frames: interlaced (the order
// most of them show) when woven frames outnumber whole pictures and make a third of all, else
// progressive.
FieldOrder parse_idet_counts(std::string_view detector_lines);

// The field order of the probed file's first video stream: the probe's where it names one,
// else what FFmpeg's field detector finds in a few frames from the first third of the file
// (one more FFmpeg run). Pictures whose codec has no fields are progressive without a run.
FieldOrder probe_field_order(const std::filesystem::path& ffmpeg, const std::string& path, const VideoMetadata& m);

// Probes the file with this FFmpeg, which chooses only among the allowed readers; an answer is
// kept while neither changes. Errors: a missing file, FFmpeg that cannot be started.
Result<VideoMetadata> probe_video(const std::filesystem::path& ffmpeg, const std::string& path);

}  // namespace qv
