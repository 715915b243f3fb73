#pragma once
// Pieces of the FileCompressionResult shared by the TIFF and PDF routes.
#include <filesystem>
#include <string>
#include <system_error>

#include "core/json.h"
#include "engine/output/output_paths.h"
#include "engine/routes/routes.h"

namespace qv {

inline json dimensions_json(const Dimensions& d, const std::string& format) {
  json j = json::object();
  j["width"] = d.width;
  j["height"] = d.height;
  j["format"] = format;
  return j;
}

// A failed route must not leave a partial file for the general route's outcome to
// report or leave behind; a placeholder the naming step reserved stays, emptied.
inline void discard_partial_work(const OutputPaths& paths) {
  std::error_code ec;
  if (paths.work_reserved) std::filesystem::resize_file(paths.work_path, 0, ec);
  else std::filesystem::remove(paths.work_path, ec);
}

}  // namespace qv
