#pragma once
// The fixed application configuration the desktop shell starts from, and the
// application context built from it once per desktop run.
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"

namespace qv {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the page's origin
  std::string title;
  int width = 0, height = 0;  // logical pixels
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = false;
  bool transparent = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool create = true;
  // The opaque card the page draws inside a transparent window, inset from its
  // edges and with rounded corners: without a compositing manager the window is
  // cut to it, since the transparent rest would show black. Radius 0: no card.
  int card_inset = 0;
  int card_radius = 0;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string dev_page_url;     // used only when `use_dev_server`
  bool use_dev_server = false;  // development builds load the page live

  const WindowConfig* window(const std::string& label) const;
};

// The shell's own page-callable operations that the windows may use; every
// command of the program's table may be called from both windows.
struct WindowCapability {
  std::vector<std::string> windows;     // labels
  std::vector<std::string> operations;  // "group:operation"
  bool allows(const std::string& window_label, const std::string& operation) const;
};

struct AppContext {
  AppConfig config;
  RgbaImage8 default_window_icon;
  WindowCapability capability;
};

// The one configuration record; built on first use and never changed.
const AppConfig& app_config();
// Everything the shell needs before it exists; involves no input and cannot fail.
AppContext build_app_context();

// The default window icon: 48 x 48, 8-bit RGBA.
RgbaImage8 default_window_icon();
// The same drawing at another size (tray and bundle icons).
RgbaImage8 draw_app_icon(std::uint32_t size);

}  // namespace qv
