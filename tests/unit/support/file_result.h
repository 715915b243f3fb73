#pragma once
// compress_file's result in its JSON form, as the page and the tool server see it.
#include "engine/pipeline/compress_file.h"

namespace qv::testing {

inline Result<json> as_json(const Result<FileCompressionResult>& r) {
  if (!r.ok()) return r.failure();
  return json(*r);
}

}  // namespace qv::testing
