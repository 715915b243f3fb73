#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace qv {
// A file's access and modification times, read once so that later reads of the
// file (which move its access time) do not change what is copied.
struct FileTimes {
  timespec access{};
  timespec modification{};
};
// One stat of `path`; none when it cannot be read.
std::optional<FileTimes> read_file_times(const std::filesystem::path& path);

// Copies the source's access and modification times onto `target` (Linux cannot
// set a creation time). A missing source or target succeeds without a change;
// only a source that vanishes between two reads fails. Setting the times never
// needs write permission, so a read-only target keeps its mode.
Status copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target);

// The given folder; else the home folder; else ".".
std::filesystem::path dir_or_home_or_dot(const std::optional<std::filesystem::path>& folder);
}  // namespace qv
