#pragma once
// PDF documents: recompression of their images and the Pdf outcome.
#include <optional>

#include "core/json.h"
#include "engine/output/output_paths.h"

namespace qv {

// recompress_pdf plus the finishing of the Pdf outcome: the Pdf FileCompressionResult,
// or none when the document could not be recompressed (the file then goes on as an image).
std::optional<json> run_pdf_route(const FileContext& ctx);

}  // namespace qv
