#pragma once
// The result of one video file, built by the video job and read back by the
// batch, the tool server and the page. A failed file carries only its name and
// the message.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv {

struct VideoCompressionResult {
  bool success = false;
  std::string original_file_name;
  std::string error;                         // a failure's message
  ErrorKind error_kind = ErrorKind::Failed;  // what a caller decides on; not part of the JSON form
  // The members of a success.
  std::string compressed_file_path;
  std::uint64_t original_file_size = 0;
  std::uint64_t compressed_file_size = 0;
  double saved_percentage = 0.0;  // a whole number from 0 to 100
  std::uint64_t duration_ms = 0;
  std::string actual_output_format;  // the output's extension, lower case
  bool skipped = false;
  // What the output does not carry of the source (a sound track or subtitles its container
  // cannot hold), in one line; empty when nothing was left out.
  std::string note;

  static VideoCompressionResult failure(std::string original_file_name, std::string error);
  static VideoCompressionResult failure(std::string original_file_name, Error error);
};

// The one JSON form (keys in byte order): a success's nine members (and "note" when set), or
// {error, originalFileName, success} for a failure.
void to_json(json& j, const VideoCompressionResult& r);

}  // namespace qv
