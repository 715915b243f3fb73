#pragma once
// What a batch is handed and what it runs: the page's file entries, read leniently,
// and one job for each, with the entry's options laid over the batch's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "engine/compression_options.h"
#include "engine/file_times.h"

namespace qv {

// One element of filesArray as the batch reads it.
struct FileEntry {
  std::string path;
  std::string name;
  std::optional<std::string> hydrated_path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> relative_path;
  std::optional<std::string> full_source_path;
  json overrides;  // object or null
};
FileEntry read_file_entry(const json& element);

// One job of a batch.
struct CompressionJob {
  std::string name;
  std::string input_path;   // hydratedPath when given, else the path
  std::string source_path;  // the entry's path
  std::optional<std::string> hydrated_path;
  std::size_t index = 0;
  CompressionOptions options;
  bool video = false;
  // Kept timestamps: the source's times, read before the batch first reads the file.
  std::optional<FileTimes> source_times;
};

// The job's options: compressionOptions with relativePath and the overrides laid over it.
json merged_job_options(const json& compression_options, const FileEntry& entry);

// A batch's options: as given (an entry's overrides are laid over these) and read, once a batch.
struct BatchOptions {
  json given;
  CompressionOptions read;
};
BatchOptions read_batch_options(json given);
// The options of the entry's job, as read_compression_options(merged_job_options(...)) gives them;
// only an entry with overrides of its own is read again.
CompressionOptions job_options(const BatchOptions& batch, const FileEntry& entry);

// Only our own temporary cloud copies are removed after a job.
bool is_own_hydrated_copy(const std::string& path);
// Removes the job's local copy of a cloud file when it is one of ours.
void remove_own_hydrated_copy(const std::optional<std::string>& hydrated_path);

}  // namespace qv
