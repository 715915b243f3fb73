/*
 * Turns a cut's outcome into the JSON that answers the call, unwrapping the two nested results so
 * that a failed cut is still an answer and only the outer error rejects.
 */
#include "engine/results/trim_video_result.h"

#include <cmath>

namespace qv {

void to_json(json& j, const TrimVideoResult& r) {
  j = json::object();
  j["success"] = true;
  // JSON has no number for NaN or infinity.
  j["duration"] = std::isfinite(r.duration) ? json(r.duration) : json(nullptr);
  j["outputPath"] = r.output_path;
  j["outputSize"] = r.output_size;
  if (!r.note.empty()) j["note"] = r.note;
}

void to_json(json& j, const TrimFailureRecord& r) {
  j = json::object();
  j["success"] = false;
  j["error"] = r.error.text;
}

Result<json> trim_call_answer(const TrimJobAnswer& answer) {
  if (!answer) return answer.failure();
  if (!*answer) return json(TrimFailureRecord{answer->failure()});
  return json(**answer);
}

}  // namespace qv
