#include "commands/folder_watcher/watch_output.h"

#include "core/fs.h"
#include "core/text.h"
#include "engine/compression_options.h"

namespace qv {

json default_watch_compression_settings() {
  return json{{"mode", "smart"}, {"onlyIfSmaller", true}, {"outputFormat", "jpeg"}, {"quality", kDefaultQuality}};
}

std::string watch_output_folder(const json& config, const fs::path& file) {
  const std::string mode = read_string(config, {"outputMode"}).value_or("same");
  fs::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (mode == "custom") {
    auto custom = read_string(config, {"customOutputPath"});
    if (custom && !custom->empty()) {
      fs::create_directories(fs::path(*custom), ec);  // a folder that cannot be made fails the file
      return *custom;
    }
    return parent.string();
  }
  if (mode == "subfolder") {
    const fs::path sub = parent / "compressed";
    fs::create_directories(sub, ec);
    return sub.string();
  }
  return parent.string();
}

json watch_compression_settings(const json& config, bool video) {
  if (config.is_object() && config.contains("compressionSettings")) return config["compressionSettings"];
  json d = default_watch_compression_settings();
  if (video) d.erase("outputFormat");
  return d;
}

}  // namespace qv
