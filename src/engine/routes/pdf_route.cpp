#include "engine/routes/pdf_route.h"

// The PDF route of compress_file and the finishing of its outcome.
#include <cmath>
#include <system_error>

#include "core/fs.h"
#include "engine/output/output_paths.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/routes/route_result.h"

namespace qv {

std::optional<FileCompressionResult> run_pdf_route(const FileContext& ctx) {
  if (!ctx.output_paths) return std::nullopt;
  const OutputPaths& paths = *ctx.output_paths;
  const bool copy_flag = read_bool_unless_false(ctx.options, "copyUncompressed");

  if (!recompress_pdf(ctx.input_path, paths.work_path)) {
    discard_partial_work(paths);
    return std::nullopt;
  }

  std::error_code ec;
  std::uint64_t size = ctx.original_size;
  if (auto s = fs::file_size(paths.work_path, ec); !ec) size = s;

  bool copied = false;
  const bool smaller = size < ctx.original_size;
  std::string reported;
  if (smaller) {
    reported = finish_output(paths, OutputKind::Pdf);
  } else {
    // Not smaller: the rewrite is dropped and the source stands for the result.
    fs::remove(paths.work_path, ec);
    size = ctx.original_size;
    if (copy_flag && !ctx.in_place) copied = copy_source_to(ctx.input_path, paths.final_path);
    reported = copied ? paths.final_path : sanitize_utf8(ctx.naming_path.string());
  }
  if (copied || smaller) keep_file_times(ctx, reported);

  const double saved =
      std::round(static_cast<double>(ctx.original_size - size) / static_cast<double>(ctx.original_size) * 100.0);
  return stamped_result(ctx, {.outcome = FileOutcome::Pdf,
                              .compressed_file_path = reported,
                              .compressed_file_size = size,
                              .saved_percentage = saved,
                              .dimensions_before = {.format = "pdf"},
                              .dimensions_after = {.format = "pdf"},
                              .skipped = !smaller,
                              .copied_as_is = copied,
                              .reason = smaller ? "" : "PDF already optimized",
                              .original_format = "pdf",
                              .actual_output_format = "pdf"});
}

}  // namespace qv
