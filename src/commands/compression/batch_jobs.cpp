/*
 * Turns one element of the page's file list into an entry, works out the options for its job, and
 * removes the temporary copies the batch was handed. Batch options are parsed once and kept both
 * raw and parsed: an entry without overrides starts from the parsed form, one with overrides is
 * merged into the raw JSON and parsed again. An element that is no object gives an empty entry,
 * not an error.
 */
#include "commands/compression/batch_jobs.h"

#include <system_error>

#include "core/fs.h"

namespace qv {

FileEntry read_file_entry(const json& element) {
  FileEntry e;
  if (!element.is_object()) return e;
  const json* nested = nullptr;
  if (auto it = element.find("file"); it != element.end() && it->is_object()) nested = &*it;
  // The element's own value wins over the nested "file" object's, and only path and name fall back
  // to it: {"file": {"path": "a.png"}} gives the path a.png.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (auto v = read_string(element, {key})) return v;
    if (nested) return read_string(*nested, {key});
    return std::nullopt;
  };
  e.path = text("path").value_or("");
  e.name = text("name").value_or("");
  e.hydrated_path = read_string(element, {"hydratedPath"});
  e.size = read_unsigned(element, "size");
  e.relative_path = read_string(element, {"relativePath"});
  e.full_source_path = read_string(element, {"fullSourcePath"});
  if (auto it = element.find("overrides"); it != element.end() && it->is_object()) e.overrides = *it;
  return e;
}

json merged_job_options(const json& compression_options, const FileEntry& entry) {
  json opts = compression_options;
  if (!opts.is_object()) return opts;
  if (entry.relative_path) opts["relativePath"] = *entry.relative_path;
  // Laid last, so an override called relativePath beats the entry's own. Each key replaces the
  // whole value; nested objects are not merged.
  if (entry.overrides.is_object())
    for (auto it = entry.overrides.begin(); it != entry.overrides.end(); ++it) opts[it.key()] = it.value();
  return opts;
}

BatchOptions read_batch_options(json given) {
  BatchOptions b;
  // Read first: the move on the next line empties the parameter.
  b.read = read_compression_options(given);
  b.given = std::move(given);
  return b;
}

CompressionOptions job_options(const BatchOptions& batch, const FileEntry& entry) {
  if (!batch.given.is_object()) return batch.read;  // nothing is laid over options that are no object
  if (entry.overrides.is_object() && !entry.overrides.empty())
    return read_compression_options(merged_job_options(batch.given, entry));
  // Without overrides relativePath is the one key the merge would lay, so setting it on the copy
  // saves a second parse. Another key laid in merged_job_options has to be set here too.
  CompressionOptions o = batch.read;
  if (entry.relative_path) o.relative_path = entry.relative_path;
  return o;
}

bool is_own_hydrated_copy(const std::string& path) {
  if (path.empty()) return false;
  fs::path p(path);
  if (!p.filename().string().starts_with("qv_hydrate_")) return false;
  std::error_code ec;
  // Does not follow links, so a symlink with the right name is no regular file and stays.
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  // A bare file name has an empty parent, which stands for the current folder. Both sides are
  // resolved, so two spellings of one folder compare equal.
  fs::path parent = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) return false;
  auto same = [&](const fs::path& dir) {
    std::error_code e2;
    fs::path c = fs::weakly_canonical(dir, e2);
    return !e2 && c == parent;
  };
  if (same(temp_dir())) return true;
  auto priv = private_temp_dir();
  return priv.ok() && same(*priv);
}

void remove_own_hydrated_copy(const std::optional<std::string>& hydrated_path) {
  if (!hydrated_path || !is_own_hydrated_copy(*hydrated_path)) return;
  std::error_code ec;
  fs::remove(fs::path(*hydrated_path), ec);
}

}  // namespace qv
