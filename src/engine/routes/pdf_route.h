#pragma once
// PDF documents: recompression of their images and the Pdf outcome.
#include <optional>

#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// recompress_pdf plus the finishing of the Pdf outcome: the Pdf result,
// or none when the document could not be recompressed (the file then goes on as an image).
std::optional<FileCompressionResult> run_pdf_route(const FileContext& ctx);

}  // namespace qv
