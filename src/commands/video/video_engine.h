#pragma once
// The video engine as the batch, the watchers and the tool server call it.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/video/probe.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

// A VideoCompressionResult, or an error text when FFmpeg cannot be obtained, started or read.
Result<json> compress_video(AppHandle* app, const std::string& input_path, const std::string& output_folder,
                            const json& options, const std::optional<std::string>& original_path = std::nullopt);

}  // namespace qv
