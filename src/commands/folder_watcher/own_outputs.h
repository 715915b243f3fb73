#pragma once
// The outputs the watchers wrote, so that no watcher ever takes one for a new file, however late
// it is touched (a sync client, a backup tool) and whatever its name. Each is known by its
// identity (device and inode) and by its path, with the size it was written with; a file at
// either whose size is another was written anew since, and is a new file. The record is kept
// in a per-user file, one line per output, so a restart does not forget it.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qv {

// In the home folder.
inline constexpr std::string_view kOwnOutputsFileName = ".quorvane-watch-outputs";
// Outputs kept at most; the oldest go first.
inline constexpr std::size_t kOwnOutputsMax = 200000;

// Records the output now at `path` (as the file system has it); nothing when it cannot be read.
void remember_own_output(const std::filesystem::path& path);
// Whether the file at `path`, whose status (links followed) is `st`, is an output a watcher wrote.
bool is_own_output(const std::filesystem::path& path, const struct stat& st);
bool is_own_output(const std::filesystem::path& path);

}  // namespace qv
