#include "engine/results/video_compression_result.h"

#include <utility>

namespace qv {

VideoCompressionResult VideoCompressionResult::failure(std::string original_file_name, std::string error) {
  VideoCompressionResult r;
  r.original_file_name = std::move(original_file_name);
  r.error = std::move(error);
  return r;
}

VideoCompressionResult VideoCompressionResult::failure(std::string original_file_name, Error error) {
  VideoCompressionResult r = failure(std::move(original_file_name), std::move(error.text));
  r.error_kind = error.kind;
  return r;
}

void to_json(json& j, const VideoCompressionResult& r) {
  j = json::object();
  j["success"] = r.success;
  j["originalFileName"] = r.original_file_name;
  if (!r.success) {
    j["error"] = r.error;
    return;
  }
  j["compressedFilePath"] = r.compressed_file_path;
  j["originalFileSize"] = r.original_file_size;
  j["compressedFileSize"] = r.compressed_file_size;
  j["savedPercentage"] = r.saved_percentage;
  j["durationMs"] = r.duration_ms;
  j["actualOutputFormat"] = r.actual_output_format;
  j["skipped"] = r.skipped;
  if (!r.note.empty()) j["note"] = r.note;
}

}  // namespace qv
