/*
 * Turns a watcher's output mode into the folder for one file's output, creating custom and
 * "compressed" folders on the way.
 */
#include "commands/folder_watcher/watch_output.h"

#include "core/fs.h"

namespace qv {

std::string watch_output_folder(const WatcherConfig& config, const fs::path& file) {
  fs::path parent = file.parent_path();
  // A bare name such as "a.png" has no parent; "." keeps the result from being empty.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  switch (config.output_mode) {
    case WatchOutputMode::Custom:
      if (!config.custom_output_path.empty()) {
        fs::create_directories(fs::path(config.custom_output_path), ec);  // a folder that cannot be made fails the file
        return config.custom_output_path;
      }
      // With no custom path set, the output goes beside the source, as in Same.
      return parent.string();
    case WatchOutputMode::Subfolder: {
      const fs::path sub = parent / "compressed";
      fs::create_directories(sub, ec);
      return sub.string();
    }
    case WatchOutputMode::Same: break;
  }
  return parent.string();
}

}  // namespace qv
