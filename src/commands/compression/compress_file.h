#pragma once
// One image or PDF file through the pipeline.
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

// Answers the FileCompressionResult object, or an error text for a failed file.
// `cancel`, when given, is read once at the start.
Result<json> compress_file(const std::string& input_path, const std::string& file_name,
                           const std::string& output_folder, const json& options,
                           const std::optional<std::string>& original_path = std::nullopt,
                           const CancelToken* cancel = nullptr);

// false when metadata.enabled is JSON false; else metadata.keepTimestamps, else keepTimestamps (booleans); else false.
bool read_keep_timestamps(const json& options);

}  // namespace qv
