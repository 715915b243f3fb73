#include "engine/results/file_compression_result.h"

namespace qv {

namespace {

json dimensions_json(const ResultDimensions& d) {
  return json{{"width", d.width}, {"height", d.height}, {"format", d.format}};
}

}  // namespace

void to_json(json& j, const FileCompressionResult& r) {
  j = json::object();
  j["success"] = true;
  j["originalFileName"] = r.original_file_name;
  j["compressedFilePath"] = r.compressed_file_path;
  j["compressedFileSize"] = r.compressed_file_size;
  j["originalFileSize"] = r.original_file_size;
  j["savedPercentage"] = r.saved_percentage;
  j["durationMs"] = r.duration_ms;
  j["dimensionsBefore"] = dimensions_json(r.dimensions_before);
  j["dimensionsAfter"] = dimensions_json(r.dimensions_after);
  j["skipped"] = r.skipped;
  const bool encoded = r.outcome == FileOutcome::Encoded;
  const bool preserved = r.outcome == FileOutcome::Preserved;
  if (!encoded && !preserved) j["copiedAsIs"] = r.copied_as_is;
  if (!encoded) j["reason"] = r.reason;
  if (!preserved) {
    j["originalFormat"] = r.original_format;
    j["actualOutputFormat"] = r.actual_output_format;
  }
}

}  // namespace qv
