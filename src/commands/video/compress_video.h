#pragma once
// One video through FFmpeg.
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {
// The VideoCompressionResult object, or an error text. Emits its own progress events.
Result<json> compress_video(AppHandle* app, const std::string& input_path, const std::string& output_folder,
                            const json& options, const std::optional<std::string>& source_path = std::nullopt,
                            const CancelToken* cancel = nullptr);
}  // namespace qv
