// Stand-ins until the FFmpeg and PDF routes are built: every route answers
// "not handled" and every FFmpeg step fails, so files take the general route.
#include "engine/routes/routes.h"

#include "engine/codecs/codecs.h"

namespace qv {

// Judged by the extension alone: the file is not opened, so HEIC content under another extension
// is not recognised here.
bool is_heic_file(const std::filesystem::path& path) { return has_heic_extension(lower_extension(path)); }

// Passed on as `known`, this empty result makes known_or_header_dimensions read the file's header.
std::optional<Dimensions> probe_dimensions_ffmpeg(const std::filesystem::path&) { return std::nullopt; }

Result<DecodedImage> decode_heic_ffmpeg(const std::filesystem::path& path) {
  return make_error("Unable to decode HEIC image " + path.string() +
                    ": no compatible decoder found (sips or FFmpeg required)");
}

Result<DecodedImage> decode_special_format_ffmpeg(const std::filesystem::path& path) {
  return make_error("Could not decode specialized color format for " + path.string());
}

// HEIC and special colour formats get no branch of their own: decode_image_file takes every path,
// and its error reaches the caller unchanged.
Result<DecodedImage> open_image_file(const std::filesystem::path& path) { return decode_image_file(path); }

std::optional<Dimensions> known_or_header_dimensions(const std::optional<Dimensions>& known,
                                                     const std::filesystem::path& path) {
  // A size already known wins without touching the disk, and it is not checked against the file.
  if (known) return known;
  auto h = read_image_header_file(path);
  // The reason for a failed header read is dropped here; callers see only that no size was found.
  if (!h.ok()) return std::nullopt;
  return Dimensions{h->width, h->height};
}

// Neither path is touched, so this failure leaves no partial output behind.
Result<std::uint64_t> compress_tiff_with_ffmpeg(const std::filesystem::path&, const std::filesystem::path&,
                                                const json&) {
  return make_error("Direct TIFF compression not available on this platform without FFmpeg");
}

Result<std::uint64_t> convert_with_ffmpeg(const std::filesystem::path&, const std::filesystem::path&,
                                          const std::string&, const json&) {
  return make_error("Direct conversion via sips or FFmpeg is not available");
}

std::optional<json> run_tiff_route(const FileContext&) { return std::nullopt; }

Status recompress_pdf(const std::filesystem::path&, const std::filesystem::path&) {
  return make_error("PDF recompression is not available");
}

std::optional<json> run_pdf_route(const FileContext&) { return std::nullopt; }

}  // namespace qv
