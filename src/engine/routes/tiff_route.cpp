// TIFF sources handed to FFmpeg whole: TIFF again with Deflate, or JPEG/PNG/HEIC.
#include "engine/routes/tiff_route.h"

#include <system_error>

#include "core/fs.h"
#include "engine/codecs/codecs.h"
#include "engine/output/output_paths.h"
#include "engine/routes/ffmpeg_decode.h"
#include "engine/routes/ffmpeg_encode.h"
#include "engine/routes/route_result.h"

namespace qv {

std::optional<FileCompressionResult> run_tiff_route(const FileContext& ctx) {
  if (!ctx.output_paths) return std::nullopt;
  const OutputPaths& paths = *ctx.output_paths;
  const json& options = ctx.options;
  const bool copy_flag = read_bool_unless_false(options, "copyUncompressed");
  const std::string& out = ctx.output_ext;

  enum class Way { Compress, Convert } way;
  if (out == "tif" || out == "tiff") way = Way::Compress;
  else if (out == "jpg" || out == "jpeg" || out == "png" || out == "heic") way = Way::Convert;
  else return std::nullopt;

  // FFmpeg writes only the first page; a multi-page TIFF must not be flattened.
  if (auto h = read_image_header_file(ctx.input_path); h && h->frames > 1) return std::nullopt;

  const std::optional<Dimensions> probed = probe_dimensions_ffmpeg(ctx.input_path);
  Dimensions before = known_or_header_dimensions(probed, ctx.input_path).value_or(Dimensions{});

  // The encoders take this probe instead of running their own.
  auto written = way == Way::Compress ? compress_tiff_with_ffmpeg(ctx.input_path, paths.work_path, options, probed)
                                      : convert_with_ffmpeg(ctx.input_path, paths.work_path, out, options, probed);
  if (!written) {
    discard_partial_work(paths);
    return std::nullopt;
  }
  const std::uint64_t n = *written;

  std::string reported;
  std::uint64_t size = n;
  bool copied = false;
  bool delivered = false;
  std::error_code ec;
  if (n >= ctx.original_size && out == ctx.source_ext) {
    fs::remove(paths.work_path, ec);
    size = ctx.original_size;
    reported = sanitize_utf8(ctx.naming_path.string());
    if (copy_flag) {
      if (ctx.in_place) {
        copied = true;  // the source itself stands for the result
      } else if (copy_source_to(ctx.input_path, paths.target_path)) {
        copied = true;
        reported = sanitize_utf8(paths.target_path.string());
      }
    }
  } else {
    // Smaller, or a new format: the converted file is the result and goes to its place.
    reported = finish_output(paths, OutputKind::Tiff);
    delivered = true;
  }

  if (delivered || copied) keep_file_times(ctx, reported);

  fs::path reported_path(reported);
  Dimensions after = known_or_header_dimensions(probe_dimensions_ffmpeg(reported_path), reported_path).value_or(before);

  const bool smaller = n < ctx.original_size;
  return stamped_result(ctx, {.outcome = FileOutcome::TiffRoute,
                              .compressed_file_path = reported,
                              .compressed_file_size = size,
                              .saved_percentage = smaller ? static_cast<double>(ctx.original_size - n) /
                                                                static_cast<double>(ctx.original_size) * 100.0
                                                          : 0.0,
                              .dimensions_before = {before.width, before.height, ctx.source_ext},
                              .dimensions_after = {after.width, after.height, out},
                              .skipped = size >= ctx.original_size,
                              .copied_as_is = copied,
                              .reason = smaller ? "" : "Image already optimized",
                              .original_format = ctx.source_ext,
                              .actual_output_format = out});
}

}  // namespace qv
