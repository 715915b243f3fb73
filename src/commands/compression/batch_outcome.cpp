/*
 * Answers questions about one file's outcome by looking at which result type its variant holds,
 * and builds its JSON entry. The accessors give an empty value for a type they do not cover, so
 * callers need not test the type first. Cancelled files and failures that are only a text have no
 * engine record, so their entries are put together here field by field.
 */
#include "commands/compression/batch_outcome.h"

#include "core/fs.h"
#include "core/text.h"
#include "engine/media_kind.h"

namespace qv {

namespace {

std::string lower_name_extension(const std::string& name) {
  auto ext = path_extension(fs::path(name));
  return ext ? to_lower_utf8(*ext) : std::string();
}

json cancelled_entry(const BatchFileOutcome& o) {
  json r = json::object();
  // Nothing was written, so the format shown is the queued name's own extension in lower case, or
  // "" when it has none.
  r["actualOutputFormat"] = lower_name_extension(o.name);
  r["compressedFileName"] = nullptr;
  // The queued size stands on both sides, so the file shows no saving: 500 bytes queued gives 500
  // and 500.
  r["compressedFileSize"] = o.original_size;
  r["error"] = o.error;
  r["originalFileName"] = o.name;
  r["originalFileSize"] = o.original_size;
  r["skipped"] = false;
  r["sourcePath"] = o.source_path;
  r["status"] = "cancelled";
  return r;
}

json failed_entry(const BatchFileOutcome& o) {
  json r = json::object();
  // Both sizes are 0, as they are in the outcome of a failed job, which adds nothing to the
  // batch's totals.
  r["compressedFileSize"] = 0;
  r["error"] = o.error;
  r["originalFileName"] = o.name;
  r["originalFileSize"] = 0;
  r["sourcePath"] = o.source_path;
  r["success"] = false;
  return r;
}

}  // namespace

std::string BatchFileOutcome::output_path() const {
  if (!delivered()) return {};
  if (const auto* f = std::get_if<FileCompressionResult>(&result)) return f->compressed_file_path;
  if (const auto* v = std::get_if<VideoCompressionResult>(&result)) return v->compressed_file_path;
  return {};
}

std::string BatchFileOutcome::output_format() const {
  if (!delivered()) return {};
  if (const auto* f = std::get_if<FileCompressionResult>(&result)) return f->actual_output_format;
  if (const auto* v = std::get_if<VideoCompressionResult>(&result)) return v->actual_output_format;
  return {};
}

std::uint64_t BatchFileOutcome::duration_ms() const {
  if (!delivered()) return 0;
  if (const auto* f = std::get_if<FileCompressionResult>(&result)) return f->duration_ms;
  if (const auto* v = std::get_if<VideoCompressionResult>(&result)) return v->duration_ms;
  return 0;
}

std::string BatchFileOutcome::reason() const {
  // Not tied to delivery, unlike the accessors above. A video result gives "" here.
  if (const auto* f = std::get_if<FileCompressionResult>(&result)) return f->reason;
  return {};
}

bool BatchFileOutcome::target_size_missed() const {
  const auto* f = std::get_if<FileCompressionResult>(&result);
  return delivered() && f && f->target_size_missed;
}

void to_json(json& j, const BatchFileOutcome& o) {
  // Tested before the variant: a cancelled file holds no result and would otherwise be written as
  // a failure.
  if (o.status == BatchFileStatus::Cancelled) {
    j = cancelled_entry(o);
    return;
  }
  if (const auto* f = std::get_if<FileCompressionResult>(&o.result)) j = json(*f);
  else if (const auto* v = std::get_if<VideoCompressionResult>(&o.result)) j = json(*v);
  else if (const auto* failed = std::get_if<VideoFailureRecord>(&o.result)) j = json(*failed);
  else {
    j = failed_entry(o);
    return;
  }
  // Set after the record is assigned, since that assignment replaces the whole of j.
  j["sourcePath"] = o.source_path;
}

}  // namespace qv
