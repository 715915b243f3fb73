#pragma once
// TIFF sources that FFmpeg writes directly, with the fallback encoders.
#include <optional>

#include "core/result.h"
#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// The TiffRoute result, an error that ends the file (the batch was cancelled), or none when
// the route does not apply or failed.
std::optional<Result<FileCompressionResult>> run_tiff_route(const FileContext& ctx);

}  // namespace qv
