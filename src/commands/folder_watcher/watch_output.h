#pragma once
// Where a watcher writes and with which settings.
#include <filesystem>
#include <string>

#include "core/json.h"

namespace qv {

// {"mode": "smart", "quality": 80, "outputFormat": "jpeg", "onlyIfSmaller": true}
json default_watch_compression_settings();

// The output folder of the watcher's mode for `file`, created when the mode says so.
std::string watch_output_folder(const json& config, const std::filesystem::path& file);
// The compression settings: the config's `compressionSettings` as stored (null
// included), else the defaults; a video's defaults carry no `outputFormat`, so the
// video keeps its container.
json watch_compression_settings(const json& config, bool video);
}  // namespace qv
