/*
 * Builds the fixed configuration of the two windows once, and copies it into a context together
 * with the icon and the list of permitted operations. The icon is computed pixel by pixel from
 * formulas scaled to the requested size, so one routine serves every size without an image file.
 */
#include "startup/app_config.h"

#include <algorithm>
#include <cmath>

namespace qv {

// The pointer leads into this object's own vector: it lasts only as long as this AppConfig and
// until `windows` changes. An unknown label gives null.
const WindowConfig* AppConfig::window(const std::string& label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// The two lists are checked independently, so each listed window may use each listed operation.
// Matching is exact, letter case included.
bool WindowCapability::allows(const std::string& window_label, const std::string& operation) const {
  return std::find(windows.begin(), windows.end(), window_label) != windows.end() &&
         std::find(operations.begin(), operations.end(), operation) != operations.end();
}

static AppConfig make_config() {
  AppConfig c;
  c.product_name = "Quorvane";
  c.identifier = "com.quorvane.app";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quorvane";
  main.width = 1200;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  main.center = true;
  main.resizable = true;
  main.maximizable = true;
  main.visible = true;
  main.always_on_top = false;
  main.skip_taskbar = false;

  WindowConfig drop;
  drop.label = "floating-dropzone";
  drop.url = "index.html#floating-dropzone";
  drop.title = "Drop Files to Compress";
  drop.width = 350;
  drop.height = 460;
  drop.min_width = 320;
  drop.min_height = 420;
  drop.max_width = 440;
  drop.max_height = 560;
  drop.center = false;
  drop.resizable = false;
  drop.maximizable = false;
  drop.visible = false;
  drop.always_on_top = true;
  drop.skip_taskbar = true;
  // The drop zone page's card: 12 px from the edges, corners of 24 px.
  drop.card_inset = 12;
  drop.card_radius = 24;

  c.windows = {main, drop};
  c.dev_page_url = "http://127.0.0.1:5173";
#ifdef QV_DEV_SERVER
  c.use_dev_server = true;
#endif
  return c;
}

const AppConfig& app_config() {
  // Initialised by the first caller; the language makes simultaneous first calls wait for it.
  static const AppConfig config = make_config();
  return config;
}

AppContext build_app_context() {
  AppContext ctx;
  ctx.config = app_config();
  ctx.default_window_icon = default_window_icon();
  ctx.capability.windows = {"floating-dropzone", "main"};
  // Only what the page uses is exposed: window operations, events and the opener.
  ctx.capability.operations = {
      "window:minimize",       "window:toggle_maximize", "window:close",   "window:is_maximized",
      "window:start_dragging", "event:listen",           "event:unlisten", "opener:open"};
  return ctx;
}

RgbaImage8 draw_app_icon(std::uint32_t size) {
  RgbaImage8 img;
  img.width = img.height = size;
  // All zero means transparent, which is what pixels skipped below remain. Widening to size_t
  // first keeps the product from wrapping in 32 bits.
  img.pixels.assign(std::size_t(size) * size * 4, 0);
  const double s = size;
  const double radius = s * 0.22, inset = s * 0.04;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // Sampled at the pixel's centre, which keeps the drawing symmetrical.
      double px = x + 0.5, py = y + 0.5;
      // Distance outside a rounded square, for a soft one-pixel edge.
      double qx = std::max(std::abs(px - s / 2) - (s / 2 - inset - radius), 0.0);
      // Zero along the straight sides, positive only towards the corners. At size 48 the straight
      // part reaches 11.52 from the centre and the radius is 10.56.
      double qy = std::max(std::abs(py - s / 2) - (s / 2 - inset - radius), 0.0);
      double d = std::sqrt(qx * qx + qy * qy) - radius;
      // Coverage falls from 1 to 0 as d goes from -0.5 to 0.5. At size 48, pixel (1, 24) has d =
      // 0.42 and a = 0.08, stored as alpha 20; pixel (2, 24) is fully opaque.
      double a = std::clamp(0.5 - d, 0.0, 1.0);
      if (a <= 0) continue;
      // Runs diagonally from near 0 at the top left to near 1 at the bottom right, blending the
      // two colours.
      double t = (px + py) / (2 * s);
      double r = 0x5b + (0x8b - 0x5b) * t, g = 0x4b + (0x5c - 0x4b) * t, b = 0xf0 + (0xf6 - 0xf0) * t;
      // A white ring in the middle: the compressed "dot".
      double cd = std::hypot(px - s / 2, py - s / 2);
      // At size 48 the ring is centred on radius 10.56, fully white within 2.38 of it and gone at
      // 3.38.
      double ring = std::clamp(0.5 - std::abs(cd - s * 0.22) + s * 0.06, 0.0, 1.0);
      r = r + (255 - r) * ring;
      g = g + (255 - g) * ring;
      b = b + (255 - b) * ring;
      std::uint8_t* p = &img.pixels[(std::size_t(y) * size + x) * 4];
      // Blends of values within 0 to 255 stay in that range, so the casts lose nothing. Colours
      // are not multiplied by alpha.
      p[0] = std::uint8_t(std::lround(r));
      p[1] = std::uint8_t(std::lround(g));
      p[2] = std::uint8_t(std::lround(b));
      p[3] = std::uint8_t(std::lround(a * 255));
    }
  }
  return img;
}

RgbaImage8 default_window_icon() { return draw_app_icon(48); }

}  // namespace qv
