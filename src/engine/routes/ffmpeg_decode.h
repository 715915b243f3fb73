#pragma once
// HEIC recognition, FFmpeg-assisted decoding (HEIC and colour formats the
// codecs refuse) and FFmpeg's view of an image's size.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/image/image.h"

namespace qv {

// HEIC/HEIF by extension or by the ftyp brands of the content.
bool is_heic_file(const std::filesystem::path& path);
// What FFmpeg's probe of a picture found: its size, the reader (demuxer) it opened the file
// with, which a later run of the file names, and the reader it refused for the content.
struct ImageProbe {
  std::optional<Dimensions> dimensions;
  std::string reader, refused_reader;
};
// FFmpeg chooses only among the image readers; nothing found when FFmpeg is missing or the path
// is no regular file.
ImageProbe probe_image_ffmpeg(const std::filesystem::path& path);
// The size FFmpeg reports for the first video stream or image grid.
std::optional<Dimensions> probe_dimensions_ffmpeg(const std::filesystem::path& path);
Result<DecodedImage> decode_heic_ffmpeg(const std::filesystem::path& path);
Result<DecodedImage> decode_special_format_ffmpeg(const std::filesystem::path& path);
// Open, recognise and decode with the image codecs.
Result<DecodedImage> open_image_file(const std::filesystem::path& path);
// `known` when given, else the header's size read with the format of the extension.
std::optional<Dimensions> known_or_header_dimensions(const std::optional<Dimensions>& known,
                                                     const std::filesystem::path& path);

// Which decoder reads a HEIC or AVIF file first. FFmpeg's reader shows only the stored pixels
// (no irot, imir, clap, alpha image or colour box): its picture stands in for libheif's only
// where that is the file's picture, and for AVIF only where libheif fails.
enum class HeifRoute { FfmpegFirst, LibheifFirst, LibheifOnly };
HeifRoute heif_route(std::string_view bytes);
// The picture of a file `is_heic_file` takes, by its route; `bytes` are its content.
Result<DecodedImage> decode_heif_file(const std::filesystem::path& path, std::string_view bytes);

// The same content test on the first bytes of a file.
bool has_heif_brand(std::string_view head);

// The first size FFmpeg prints for a video stream or a tile grid.
std::optional<Dimensions> parse_ffmpeg_dimensions(std::string_view stderr_text);

// A unique path in the private temporary folder: "<prefix><pid>-<nanos>-<seq>.<ext>".
Result<std::filesystem::path> unique_temp_path(std::string_view prefix, std::string_view ext);

// Removes a file when it goes out of scope.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path p) : path_(std::move(p)) {}
  ~TempFileGuard() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv
