// TIFF sources handed to FFmpeg whole: TIFF again with Deflate, or JPEG/PNG/HEIC.
#include "engine/routes/tiff_route.h"

#include <system_error>

#include "core/fs.h"
#include "core/saved_percent.h"
#include "engine/codecs/codecs.h"
#include "engine/formats.h"
#include "engine/output/output_paths.h"
#include "engine/output/work_file.h"
#include "engine/routes/ffmpeg_decode.h"
#include "engine/routes/ffmpeg_encode.h"
#include "engine/routes/route_result.h"

namespace qv {

std::optional<Result<FileCompressionResult>> run_tiff_route(const FileContext& ctx) {
  if (!ctx.output_paths) return std::nullopt;
  const OutputPaths& paths = *ctx.output_paths;
  const CompressionOptions& options = ctx.options;
  const bool copy_flag = options.copy_uncompressed;
  const std::string& out = ctx.output_ext;

  enum class Way { Compress, Convert } way;
  if (extension_names_format(out, ImageFormat::TIFF)) way = Way::Compress;
  else if (out == "jpg" || out == "jpeg" || out == "png" || out == "heic") way = Way::Convert;
  else return std::nullopt;

  // FFmpeg writes only the first page; a multi-page TIFF must not be flattened.
  if (auto h = read_image_header_file(ctx.input_path); h && h->frames > 1) return std::nullopt;

  // FFmpeg reads JPEG-compressed, YCbCr and tiled TIFFs as zeros and still exits 0; it ignores the
  // Orientation tag and an ICC profile, drops alpha into JPEG with no background, and dithers a
  // palette it scales. Those pictures are the general route's, which decodes them itself. A TIFF
  // libtiff cannot read at all stays FFmpeg's to try.
  if (auto l = read_tiff_layout_file(ctx.input_path)) {
    const bool to_jpeg = extension_names_format(out, ImageFormat::JPEG);
    if (!l->common || !l->upright || l->icc || (l->palette && options.resize.resizes()) || (l->alpha && to_jpeg))
      return std::nullopt;
  }

  const ImageProbe probed = probe_image_ffmpeg(ctx.input_path);
  // Content no image reader takes (a playlist, say) is the general route's to tell.
  if (!probed.refused_reader.empty()) return std::nullopt;
  Dimensions before = known_or_header_dimensions(probed.dimensions, ctx.input_path).value_or(Dimensions{});

  // FFmpeg writes the work file; the encoders take this probe instead of running their own.
  auto written = way == Way::Compress ? compress_tiff_with_ffmpeg(ctx.input_path, paths.work_path, options, probed)
                                      : convert_with_ffmpeg(ctx.input_path, paths.work_path, out, options, probed);
  if (!written) {
    discard_partial_work(paths);
    return std::nullopt;
  }
  const std::uint64_t n = *written;
  const bool smaller = n < ctx.original_size;

  // The keep rule of every route: smaller, or a new format when smaller files only were not asked for.
  const bool only_if_smaller = options.only_if_smaller;
  const bool same_format = is_same_format(out, ctx.source_ext);
  const bool kept = smaller || (!only_if_smaller && !same_format);

  std::string reported = sanitize_utf8(ctx.naming_path.string());
  std::uint64_t size = ctx.original_size;
  bool copied = false;
  Dimensions after = before;
  std::string after_format = out;
  if (kept) {
    // Read before the delivery, which gives the file its kept times last.
    after = known_or_header_dimensions(probe_dimensions_ffmpeg(paths.work_path), paths.work_path).value_or(before);
    auto delivered = finish_output(paths, OutputKind::Tiff);
    if (!delivered) return Result<FileCompressionResult>(delivered.failure());
    reported = *delivered;
    size = n;
  } else {
    // Not kept: the converted file goes and the source stands for the result.
    remove_work_file(paths);
    std::optional<Result<std::string>> copy;
    if (out == ctx.source_ext) {
      if (copy_flag && ctx.in_place) copied = true;  // the source itself stands for the result
      if (copy_flag && !ctx.in_place)
        copy = copy_source_to(paths, ctx.input_path, paths.target_path, paths.replaces_existing);
    } else {
      after_format = ctx.source_ext;
      if (copy_flag && !ctx.in_place)
        if (auto dest = source_copy_destination(paths, paths.final_file))
          copy = copy_source_to(paths, ctx.input_path, dest->path, dest->replace);
    }
    if (copy && !*copy && copy->error_kind() == ErrorKind::Cancelled)
      return Result<FileCompressionResult>(copy->failure());
    if (copy && *copy) {
      copied = true;
      reported = **copy;
    }
  }

  return Result<FileCompressionResult>(
      stamped_result(ctx, {.outcome = FileOutcome::TiffRoute,
                           .compressed_file_path = reported,
                           .compressed_file_size = size,
                           .saved_percentage = saved_percent_exact(ctx.original_size, n),
                           .dimensions_before = {before.width, before.height, ctx.source_ext},
                           .dimensions_after = {after.width, after.height, after_format},
                           .skipped = !kept,
                           .copied_as_is = copied,
                           .reason = smaller ? "" : "Image already optimized",
                           .original_format = ctx.source_ext,
                           .actual_output_format = after_format}));
}

}  // namespace qv
