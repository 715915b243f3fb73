#pragma once
// The result of one video file, built by the video job and read back by the batch, the
// watchers, the tool server and the page. A video job answers in the form an image's job does
// (the result, or the file's error); only a job that could not be taken up at all stands
// outside it, as the error a call is rejected with.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv {

// What a video job delivered: its output, or the source standing in for it (`skipped`).
struct VideoCompressionResult {
  std::string original_file_name;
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
};

// The JSON form (keys in byte order, "success" true): nine members, and "note" when set.
void to_json(json& j, const VideoCompressionResult& r);

// A failed video as its own record names it: {error, originalFileName, success}.
struct VideoFailureRecord {
  std::string original_file_name;
  Error error;  // its kind is for the callers to decide on, not part of the JSON form
};
void to_json(json& j, const VideoFailureRecord& r);

// One video file's outcome, in the images' form.
using VideoFileOutcome = Result<VideoCompressionResult>;
// What a video job answers: the file's outcome, or the error of a job that could not be taken
// up at all (no video engine, an FFmpeg that would not start, a path it cannot pass on).
using VideoJobAnswer = Result<VideoFileOutcome>;

// The answer's two levels spelled out where a job builds it.
inline VideoJobAnswer video_file_failed(Error e) { return VideoFileOutcome(std::move(e)); }
inline VideoJobAnswer video_job_rejected(Error e) { return e; }

// What a call for one video answers: the result's JSON form, the failed file's record under
// `original_file_name`, or the rejection of a job that could not be taken up.
Result<json> video_call_answer(const VideoJobAnswer& answer, const std::string& original_file_name);

}  // namespace qv
