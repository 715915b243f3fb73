#pragma once
// TIFF sources that FFmpeg writes directly, with the fallback encoders.
#include <optional>

#include "core/json.h"
#include "engine/output/output_paths.h"

namespace qv {

// The TiffRoute FileCompressionResult, or none when the route does not apply or failed.
std::optional<json> run_tiff_route(const FileContext& ctx);

}  // namespace qv
