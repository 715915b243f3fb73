/*
 * Recompresses a PDF into the work file and delivers it only if it came out smaller than the
 * source. A write failure ends the file with an error, and an unreadable document gives none, so
 * that the caller can go on. In the remaining cases there is a Pdf result, which names either the
 * delivered output or the source, copied to the output place when the options ask for it.
 */
#include "engine/routes/pdf_route.h"

// The PDF route of compress_file and the finishing of its outcome.
#include <cmath>
#include <system_error>

#include "core/fs.h"
#include "core/saved_percent.h"
#include "core/text.h"
#include "engine/output/output_paths.h"
#include "engine/output/work_file.h"
#include "engine/pdf/recompress_pdf.h"
#include "engine/routes/route_result.h"

namespace qv {

std::optional<Result<FileCompressionResult>> run_pdf_route(const FileContext& ctx) {
  if (!ctx.output_paths) return std::nullopt;
  const OutputPaths& paths = *ctx.output_paths;
  const bool copy_flag = ctx.options.copy_uncompressed;

  // Starts as Document, so a failure that does not set it hands the file back to the caller.
  PdfFailure why = PdfFailure::Document;
  const Status rewritten = recompress_pdf(ctx.input_path, paths.work_path, &why);
  if (!rewritten && why == PdfFailure::Write) {
    // A document that could be read but not written (a full disk) ends here, saying so.
    remove_work_file(paths);
    return Result<FileCompressionResult>(
        make_error("Could not write the output file " + quoted_name(paths.final_path) + ": " + rewritten.error(),
                   rewritten.failure()));
  }
  if (!rewritten && why == PdfFailure::Document) {
    discard_partial_work(paths);
    return std::nullopt;
  }

  std::error_code ec;
  // Starts at the source's size: if the size of the rewrite cannot be read, it counts as not
  // smaller and the source is kept.
  std::uint64_t size = ctx.original_size;
  // An encryption that could not be kept: the document stays as it is, as if not smaller.
  if (rewritten) {
    if (auto s = fs::file_size(paths.work_path, ec); !ec) size = s;
  }

  bool copied = false;
  // An equal size is not enough: 1000 bytes rewritten to 1000 count as skipped.
  const bool smaller = rewritten && size < ctx.original_size;
  std::string reported;
  if (smaller) {
    auto delivered = finish_output(paths, OutputKind::Pdf);
    if (!delivered) return Result<FileCompressionResult>(delivered.failure());
    reported = *delivered;
  } else {
    // Not smaller: the rewrite is dropped and the source stands for the result.
    remove_work_file(paths);
    size = ctx.original_size;
    reported = sanitize_utf8(ctx.naming_path.string());
    if (copy_flag && !ctx.in_place) {
      auto copy = copy_source_to(paths, ctx.input_path, paths.final_file, paths.replaces_existing);
      // Only a cancelled copy ends the file. After another copy error the result still stands,
      // naming the source, with `copied` false.
      if (!copy && copy.error_kind() == ErrorKind::Cancelled) return Result<FileCompressionResult>(copy.failure());
      if (copy) {
        copied = true;
        reported = *copy;
      }
    }
  }

  // For a dropped rewrite both sizes are the source's, since `size` was set back above.
  const double saved = saved_percent(ctx.original_size, size);
  return Result<FileCompressionResult>(stamped_result(ctx, {.outcome = FileOutcome::Pdf,
                                                            .compressed_file_path = reported,
                                                            .compressed_file_size = size,
                                                            .saved_percentage = saved,
                                                            .dimensions_before = {.format = "pdf"},
                                                            .dimensions_after = {.format = "pdf"},
                                                            .skipped = !smaller,
                                                            .copied_as_is = copied,
                                                            .reason = smaller ? "" : "PDF already optimized",
                                                            .original_format = "pdf",
                                                            .actual_output_format = "pdf"}));
}

}  // namespace qv
