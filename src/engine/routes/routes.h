#pragma once
// The routes of the image engine that lean on FFmpeg or on the PDF library:
// HEIC and special-format decoding, dimension probes, the TIFF route with its
// fallback encoders, and PDF recompression. compress_file calls them; each
// answers "not handled" (none) or an error text when it cannot do the work,
// and the file then goes on through the general image route.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "engine/codecs/image.h"
#include "engine/media_kind.h"

namespace qv {

struct OutputPaths;  // engine/output: where one file's output goes

struct Dimensions {
  std::uint32_t width = 0, height = 0;
};

// The state one compress_file call builds before it picks a route.
struct FileContext {
  std::filesystem::path input_path;   // the file that is read (maybe a local copy)
  std::string file_name;              // shown to the user, originalFileName
  std::filesystem::path naming_path;  // original path when readable, else input path
  std::string source_ext;             // lower-cased, "jpeg" when none
  std::string output_ext;             // resolved output format
  ImageFormat format_code = ImageFormat::JPEG;
  bool in_place = false;
  bool keep_timestamps = false;
  std::uint64_t original_size = 0;    // never 0
  const OutputPaths* output_paths = nullptr;  // owned by compress_file, set before any route runs
  std::chrono::steady_clock::time_point started{};
  json options = json::object();      // the job's merged options
};

// Milliseconds from ctx.started until now (the durationMs member).
inline std::uint64_t elapsed_ms(const FileContext& ctx) {
  auto d = std::chrono::steady_clock::now() - ctx.started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- HEIC and FFmpeg-assisted decoding and probing ----

// HEIC/HEIF by extension or by the ftyp brands of the content.
bool is_heic_file(const std::filesystem::path& path);
// The size FFmpeg reports for the first video stream or image grid.
std::optional<Dimensions> probe_dimensions_ffmpeg(const std::filesystem::path& path);
Result<DecodedImage> decode_heic_ffmpeg(const std::filesystem::path& path);
Result<DecodedImage> decode_special_format_ffmpeg(const std::filesystem::path& path);
// Open, recognise and decode with the image codecs.
Result<DecodedImage> open_image_file(const std::filesystem::path& path);
// `known` when given, else the header's size read with the format of the extension.
std::optional<Dimensions> known_or_header_dimensions(const std::optional<Dimensions>& known,
                                                     const std::filesystem::path& path);

// ---- FFmpeg fallback encoders (TIFF sources) ----

// Size of the written output, or a failure text.
Result<std::uint64_t> compress_tiff_with_ffmpeg(const std::filesystem::path& input,
                                                const std::filesystem::path& output, const json& options);
Result<std::uint64_t> convert_with_ffmpeg(const std::filesystem::path& input, const std::filesystem::path& output,
                                          const std::string& target_format, const json& options);

// ---- Routes picked by compress_file ----

// The TiffRoute FileCompressionResult, or none when the route does not apply or failed.
std::optional<json> run_tiff_route(const FileContext& ctx);

// Rewrites the PDF at `input` with its images recompressed into `work`.
Status recompress_pdf(const std::filesystem::path& input, const std::filesystem::path& work);
// recompress_pdf plus the finishing of the Pdf outcome: the Pdf FileCompressionResult,
// or none when the document could not be recompressed (the file then goes on as an image).
std::optional<json> run_pdf_route(const FileContext& ctx);

}  // namespace qv
