#include "engine/results/video_compression_result.h"

#include <utility>

namespace qv {

VideoCompressionResult VideoCompressionResult::failure(std::string original_file_name, std::string error) {
  return failure(std::move(original_file_name), make_error(std::move(error)));
}

VideoCompressionResult VideoCompressionResult::failure(std::string original_file_name, Error error) {
  VideoCompressionResult r;
  r.original_file_name = std::move(original_file_name);
  r.error = std::move(error);
  return r;
}

VideoCompressionResult VideoCompressionResult::rejection(std::string original_file_name, Error error) {
  VideoCompressionResult r = failure(std::move(original_file_name), std::move(error));
  r.rejects_call = true;
  return r;
}

void to_json(json& j, const VideoCompressionResult& r) {
  j = json::object();
  j["success"] = r.success;
  j["originalFileName"] = r.original_file_name;
  if (!r.success) {
    j["error"] = r.error.text;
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

Result<json> video_call_answer(const VideoCompressionResult& r) {
  if (r.rejects_call) return r.error;
  return json(r);
}

}  // namespace qv
