#pragma once
// Pieces of the FileCompressionResult shared by the TIFF and PDF routes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/json.h"
#include "engine/output/output_paths.h"
#include "engine/codecs/image.h"

namespace qv {

inline json dimensions_json(const Dimensions& d, const std::string& format) {
  json j = json::object();
  j["width"] = d.width;
  j["height"] = d.height;
  j["format"] = format;
  return j;
}

// What differs between the routes' FileCompressionResult objects.
struct RouteOutcome {
  std::string reported;  // compressedFilePath
  std::uint64_t size = 0;
  double saved = 0;
  Dimensions before, after;
  std::string original_format, output_format;
  bool skipped = false;
  bool copied = false;
  std::string reason;
};

inline json route_result_json(const FileContext& ctx, const RouteOutcome& o) {
  json r = json::object();
  r["success"] = true;
  r["originalFileName"] = ctx.file_name;
  r["compressedFilePath"] = o.reported;
  r["compressedFileSize"] = o.size;
  r["originalFileSize"] = ctx.original_size;
  r["savedPercentage"] = o.saved;
  r["durationMs"] = elapsed_ms(ctx);
  r["dimensionsBefore"] = dimensions_json(o.before, o.original_format);
  r["dimensionsAfter"] = dimensions_json(o.after, o.output_format);
  r["skipped"] = o.skipped;
  r["copiedAsIs"] = o.copied;
  r["reason"] = o.reason;
  r["originalFormat"] = o.original_format;
  r["actualOutputFormat"] = o.output_format;
  return r;
}

// A failed route must not leave a partial file for the general route's outcome to
// report or leave behind; a placeholder the naming step reserved stays, emptied.
inline void discard_partial_work(const OutputPaths& paths) {
  std::error_code ec;
  if (paths.work_reserved) std::filesystem::resize_file(paths.work_path, 0, ec);
  else std::filesystem::remove(paths.work_path, ec);
}

}  // namespace qv
