#include "platform/linux/page_scripts.h"

#include "core/json.h"
#include "page_formats.h"
#include "shell_scripts.h"

namespace qv::gtk {

namespace {

// The scripts are web/shell-scripts/*.js; a placeholder such as __LABEL__ stands where the
// shell puts its value, written as JSON.
std::string replace(std::string text, const std::string& key, const std::string& value) {
  auto pos = text.find(key);
  if (pos != std::string::npos) text.replace(pos, key.size(), value);
  return text;
}

}  // namespace

std::string page_shell_script(const std::string& window_label, const std::string& video_base) {
  std::string text = replace(std::string(kShellScript), "__VIDEO_EXTENSIONS__", QV_PAGE_VIDEO_EXTENSIONS);
  return replace(replace(text, "__LABEL__", json(window_label).dump()), "__VIDEO_BASE__", json(video_base).dump());
}

std::string page_bridge_script(const std::vector<std::string>& allowed_origins) {
  return replace(std::string(kBridgeScript), "__ORIGINS__", json(allowed_origins).dump());
}

}  // namespace qv::gtk
