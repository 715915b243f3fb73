/*
 * Writes a video job's outcome as JSON: a failed file still gives a successful Result, whose
 * record says success false, while the outer error goes on as the call's own failure.
 */
#include "engine/results/video_compression_result.h"

namespace qv {

void to_json(json& j, const VideoCompressionResult& r) {
  j = json::object();
  j["success"] = true;
  j["originalFileName"] = r.original_file_name;
  j["compressedFilePath"] = r.compressed_file_path;
  j["originalFileSize"] = r.original_file_size;
  j["compressedFileSize"] = r.compressed_file_size;
  j["savedPercentage"] = r.saved_percentage;
  j["durationMs"] = r.duration_ms;
  j["actualOutputFormat"] = r.actual_output_format;
  j["skipped"] = r.skipped;
  if (!r.note.empty()) j["note"] = r.note;
}

void to_json(json& j, const VideoFailureRecord& r) {
  j = json::object();
  j["success"] = false;
  j["originalFileName"] = r.original_file_name;
  j["error"] = r.error.text;
}

Result<json> video_call_answer(const VideoJobAnswer& answer, const std::string& original_file_name) {
  // The outer level is tested first, because the file's outcome exists only when the job was taken
  // up.
  if (!answer) return answer.failure();
  if (!*answer) return json(VideoFailureRecord{original_file_name, answer->failure()});
  return json(**answer);
}

}  // namespace qv
