#pragma once
// The batch's output folder: made when missing, with the source folders' trees
// mirrored into it when the options keep the folder structure and its empty folders.
#include <string>
#include <vector>

#include "commands/compression/batch_jobs.h"
#include "engine/compression_options.h"

namespace qv {

// Folder roots to mirror, in order, de-duplicated by exact text.
std::vector<std::string> folder_roots(const std::vector<FileEntry>& entries);
// The entries that are inputs of the batch: those of a dropped folder that lie in the batch's
// own output folder inside that folder are earlier outputs and are left out (a folder dropped
// itself, the output folder or one within it, keeps its files).
std::vector<FileEntry> batch_inputs(const std::vector<FileEntry>& entries, const std::string& output_folder,
                                    const CompressionOptions& options);
// The output folder as given, with the source folders mirrored into it when asked.
void prepare_output_folder(const std::vector<FileEntry>& entries, const std::string& output_folder,
                           const CompressionOptions& options);

}  // namespace qv
