#pragma once
// The result of one video file, built by the video job and read back by the
// batch, the watchers, the tool server and the page. Every failure has the one form
// of an error with its kind under the file's name; only a caller that answers a call
// turns it into a rejection or a failed answer.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv {

struct VideoCompressionResult {
  bool success = false;
  std::string original_file_name;
  Error error;  // a failure's message, and its kind, which a caller decides on (not part of the JSON form)
  // The job could not be taken up at all (no video engine, FFmpeg would not start, a path it
  // cannot pass on): a call is rejected with the error rather than answered with the file's failure.
  bool rejects_call = false;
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
  static VideoCompressionResult rejection(std::string original_file_name, Error error);
};

// The one JSON form (keys in byte order): a success's nine members (and "note" when set), or
// {error, originalFileName, success} for a failure.
void to_json(json& j, const VideoCompressionResult& r);

// What a call for one video answers: the JSON form, or the rejection of a job that could not be taken up.
Result<json> video_call_answer(const VideoCompressionResult& r);

}  // namespace qv
