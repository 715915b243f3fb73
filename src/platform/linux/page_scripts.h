#pragma once
// The scripts the shell injects into each window's top frame (web/shell-scripts).
#include <string>
#include <vector>

namespace qv::gtk {

// Name of the isolated script world that alone can reach the invoke handler.
inline constexpr const char* kBridgeWorld = "quorvane-bridge";
// Name of the script-message handler (in that world).
inline constexpr const char* kInvokeHandler = "quorvane";

// The page-side shell object `window.__QUORVANE__` (main world).
// `video_base` is the loopback address videos are served from ("" when there is none).
std::string page_shell_script(const std::string& window_label, const std::string& video_base);
// The relay in the isolated world: forwards invokes from our own origins' top frame only.
std::string page_bridge_script(const std::vector<std::string>& allowed_origins);

}  // namespace qv::gtk
