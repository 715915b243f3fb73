#pragma once
// PDF documents: recompression of their images and the Pdf outcome.
#include <optional>

#include "core/result.h"
#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// recompress_pdf plus the finishing of the Pdf outcome: the Pdf result; an error that ends the
// file (the output could not be written, the batch was cancelled); or none when the document
// could not be read (the file then goes on as an image).
std::optional<Result<FileCompressionResult>> run_pdf_route(const FileContext& ctx);

}  // namespace qv
