#pragma once
// The result of one image or PDF file, built by every route and read back by the
// batch and the tool server. Video jobs answer a record of their own.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace qv {

// The ways a file can end with a result; each writes its own set of members.
enum class FileOutcome {
  Encoded,    // the new encoding is delivered: no copiedAsIs, no reason
  NotKept,    // the keep rule (or an animated source) left the source standing in
  Preserved,  // no decoder read the file; the source was kept as it is: no copiedAsIs, no formats
  TiffRoute,  // FFmpeg wrote a TIFF source's output
  Pdf,        // the PDF was recompressed
};

struct ResultDimensions {
  std::uint32_t width = 0, height = 0;
  std::string format;
};

// Members an outcome does not write stay at their defaults.
struct FileCompressionResult {
  FileOutcome outcome = FileOutcome::Encoded;
  std::string original_file_name;
  std::string compressed_file_path;
  std::uint64_t compressed_file_size = 0;
  std::uint64_t original_file_size = 0;
  double saved_percentage = 0.0;
  std::uint64_t duration_ms = 0;
  ResultDimensions dimensions_before, dimensions_after;
  bool skipped = false;
  bool copied_as_is = false;
  std::string reason;
  std::string original_format;
  std::string actual_output_format;
  // The user's target size is not met by what was delivered; `reason` says so and by how much.
  bool target_size_missed = false;
};

// Marks `r` when target-size mode asked for at most `target` bytes and more was delivered.
void mark_target_size(FileCompressionResult& r, std::uint64_t target);

// The one JSON form of a result (keys in byte order, `success` always true; a missed
// target adds `targetSizeMissed` and its `reason`).
void to_json(json& j, const FileCompressionResult& r);

}  // namespace qv
