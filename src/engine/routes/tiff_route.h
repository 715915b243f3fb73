#pragma once
// TIFF sources that FFmpeg writes directly, with the fallback encoders.
#include <optional>

#include "engine/output/output_paths.h"
#include "engine/results/file_compression_result.h"

namespace qv {

// The TiffRoute result, or none when the route does not apply or failed.
std::optional<FileCompressionResult> run_tiff_route(const FileContext& ctx);

}  // namespace qv
