#pragma once
#include <filesystem>

#include "core/result.h"

namespace qv {
// Copies the source's access and modification times onto `target`
// (Linux cannot set a creation time).
Status copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target);
}  // namespace qv
