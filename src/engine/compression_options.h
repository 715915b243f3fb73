#pragma once
// The compression options of a batch, a single file, a video, the clipboard or a tool call,
// read once from their JSON form. The reader is lenient: a key of the wrong type counts as
// absent, so every field below holds its default for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv {

// The quality an image is encoded with when the options give none.
inline constexpr std::uint8_t kDefaultQuality = 80;

struct ResizeSettings {
  std::string mode = "none";            // resizeMode: "none", "width", "height", "exact", "percent"
  std::optional<std::uint32_t> width;   // resizeWidth: a non-negative JSON integer (low 32 bits)
  std::optional<std::uint32_t> height;  // resizeHeight
  std::optional<double> percent;        // resizePercent: any JSON number
  // One of the modes that change the size.
  bool resizes() const { return mode == "width" || mode == "height" || mode == "exact" || mode == "percent"; }
  bool operator==(const ResizeSettings&) const = default;
};

struct CompressionOptions {
  // quality: a non-negative JSON integer, as given; each encoder maps it (image_quality, ffmpeg_quality).
  std::optional<std::uint64_t> quality;
  std::optional<std::string> output_format;  // outputFormat, as given
  bool in_place = false;                     // outputMode is "inplace": the result takes the source's place
  std::optional<std::string> relative_path;  // relativePath
  bool keep_timestamps = false;              // metadata.keepTimestamps or keepTimestamps (see the reader)
  bool copy_uncompressed = true;             // copyUncompressed: true unless JSON false
  bool only_if_smaller = false;              // onlyIfSmaller: only JSON true
  bool preserve_folder_structure = true;     // preserveFolderStructure: true unless JSON false
  bool keep_original_filename = true;        // keepOriginalFilename: true unless JSON false
  bool include_empty_folders = true;         // includeEmptyFolders: true unless JSON false
  bool target_size_mode = false;             // targetSizeMode: JSON true or the text "true"
  // targetSizeMB for images: a number, or a text that parses whole as one (blanks around allowed).
  std::optional<double> target_size_mb;
  ResizeSettings resize;

  // Video: where a key has an alias, the first present key decides, whatever its value.
  std::optional<std::string> video_format;  // videoFormat, format, outputFormat: a text
  std::optional<std::string> video_codec;   // videoCodec, codec
  // videoCrf, crf: a non-negative JSON integer or a text of digits (one leading "+").
  std::optional<std::uint64_t> video_crf;
  std::optional<std::string> preset;
  std::optional<std::string> video_resolution;  // videoResolution, resolution
  std::optional<std::string> video_framerate;   // videoFramerate, framerate
  bool remove_audio = false;                    // removeAudio (boolean), else videoAudio "mute", "none", "remove"
  // targetSizeMB for videos: a number, or a text that is one as a whole (no blanks around it); else 0.
  double video_target_size_mb = 0.0;

  // Clipboard.
  std::optional<std::string> output_folder;  // outputFolder
  std::optional<bool> auto_writeback;        // autoWriteback: a JSON boolean

  // The image encoders' quality: only the low eight bits of the option count.
  std::uint8_t image_quality() const { return quality ? static_cast<std::uint8_t>(*quality & 0xFF) : kDefaultQuality; }
  // FFmpeg's conversions' quality: held within 1 and 100.
  int ffmpeg_quality() const;
  bool operator==(const CompressionOptions&) const = default;
};

// Every member the reader takes, aliases included, as the command table declares them; the reader
// can name no other (its names are checked against this list when it is compiled).
inline constexpr std::string_view kCompressionOptionKeys[] = {
    "quality",
    "outputFormat",
    "outputMode",
    "outputFolder",
    "relativePath",
    "metadata",
    "keepTimestamps",
    "copyUncompressed",
    "onlyIfSmaller",
    "preserveFolderStructure",
    "keepOriginalFilename",
    "includeEmptyFolders",
    "targetSizeMode",
    "targetSizeMB",
    "resizeMode",
    "resizeWidth",
    "resizeHeight",
    "resizePercent",
    "videoFormat",
    "format",
    "videoCodec",
    "codec",
    "videoCrf",
    "crf",
    "preset",
    "videoResolution",
    "resolution",
    "videoFramerate",
    "framerate",
    "videoAudio",
    "removeAudio",
    "autoWriteback",
};
// The members of `metadata` it takes.
inline constexpr std::string_view kMetadataOptionKeys[] = {"enabled", "keepTimestamps"};

// Reads an options object; anything that is no object gives the defaults.
CompressionOptions read_compression_options(const json& options);

}  // namespace qv
