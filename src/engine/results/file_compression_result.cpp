/*
 * Turns a finished file result into the JSON its readers get, and words the message for a missed
 * target size. The target check changes the record itself, so it has to run after the delivered
 * size and final dimensions are filled in and before the record is serialised. Which keys appear
 * depends on the outcome and on the missed flag.
 */
#include "engine/results/file_compression_result.h"

#include <cstdio>

namespace qv {

namespace {

json dimensions_json(const ResultDimensions& d) {
  return json{{"width", d.width}, {"height", d.height}, {"format", d.format}};
}

// A size as the page shows one: 1024-based units, at most two decimals.
std::string size_text(std::uint64_t n) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  // The bound on u keeps the index inside units, so 2048 TB stays "2048 TB".
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " " + units[u];
}

}  // namespace

void to_json(json& j, const FileCompressionResult& r) {
  // Starting from a fresh object drops earlier content, so a key skipped below is really absent.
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
  // An encoded file has a reason only when its target was missed.
  if (!encoded || r.target_size_missed) j["reason"] = r.reason;
  if (r.target_size_missed) j["targetSizeMissed"] = true;
  if (!preserved) {
    j["originalFormat"] = r.original_format;
    j["actualOutputFormat"] = r.actual_output_format;
  }
}

void mark_target_size(FileCompressionResult& r, std::uint64_t target) {
  // Landing exactly on the target counts as met, and the record is left untouched.
  if (r.compressed_file_size <= target) return;
  r.target_size_missed = true;
  std::string smallest = size_text(r.compressed_file_size);
  const ResultDimensions& d = r.dimensions_after;
  // A zero side means no usable dimensions, so the message gives the size alone.
  if (d.width > 0 && d.height > 0) smallest += " at " + std::to_string(d.width) + " × " + std::to_string(d.height);
  // Replaces any reason set earlier.
  r.reason = "Target size of " + size_text(target) + " could not be reached: the smallest result is " + smallest + ".";
}

}  // namespace qv
