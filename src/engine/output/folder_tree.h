#pragma once
// A folder tree's copy for a folder batch: its folders, and its files that are not media.
#include <filesystem>

#include "core/result.h"

namespace qv {

// Recreates the source tree's folders under `target` and copies its non-media
// files there (names beginning with "." skipped with everything below them).
Status mirror_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qv
