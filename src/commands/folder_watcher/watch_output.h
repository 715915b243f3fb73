#pragma once
// Where a watcher writes.
#include <filesystem>
#include <string>

#include "commands/folder_watcher/watcher_config.h"

namespace qv {

// The output folder of the watcher's mode for `file`, created when the mode says so.
std::string watch_output_folder(const WatcherConfig& config, const std::filesystem::path& file);

}  // namespace qv
