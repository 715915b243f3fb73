#pragma once
// A video job's answer laid flat for assertions: the result's members, whether the file was
// delivered, whether the job was rejected, and the error of a failure or a rejection.
#include <string>

#include "engine/results/video_compression_result.h"

namespace qv::testing {

struct VideoAnswer : VideoCompressionResult {
  bool success = false;
  bool rejects_call = false;
  Error error;
};

// `name`: what a failed file's record names it.
inline VideoAnswer flat(const VideoJobAnswer& a, const std::string& name = {}) {
  VideoAnswer v;
  v.original_file_name = name;
  if (!a) {
    v.rejects_call = true;
    v.error = a.failure();
  } else if (!*a) {
    v.error = a->failure();
  } else {
    static_cast<VideoCompressionResult&>(v) = **a;
    v.success = true;
  }
  return v;
}

// The page's form of it: the result, or the failed file's record.
inline void to_json(json& j, const VideoAnswer& v) {
  if (v.success) j = json(static_cast<const VideoCompressionResult&>(v));
  else j = json(VideoFailureRecord{v.original_file_name, v.error});
}

}  // namespace qv::testing
