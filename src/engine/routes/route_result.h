#pragma once
// Pieces of the FileCompressionResult shared by the TIFF and PDF routes.
#include <string>

#include "core/json.h"
#include "engine/routes/routes.h"

namespace qv {

inline json dimensions_json(const Dimensions& d, const std::string& format) {
  json j = json::object();
  j["width"] = d.width;
  j["height"] = d.height;
  j["format"] = format;
  return j;
}

}  // namespace qv
