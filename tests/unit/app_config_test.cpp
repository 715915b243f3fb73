/*
 * Pins the built-in application settings to literal values, so that a change to them has to be
 * made here as well. The tests read the shared configuration from app_config() and, separately,
 * the context from build_app_context(), which adds the decoded window icon and the permissions per
 * window. They share no state and can run in any order.
 */
#include "startup/app_config.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AppConfig, Identity) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Quorvane");
  EXPECT_EQ(c.identifier, "com.quorvane.app");
  EXPECT_EQ(c.dev_page_url, "http://127.0.0.1:5173");
}

TEST(AppConfig, Windows) {
  const AppConfig& c = app_config();
  ASSERT_EQ(c.windows.size(), 2u);
  const WindowConfig& m = c.windows[0];
  const WindowConfig& d = c.windows[1];
  // The lookup returns a pointer into c.windows, not a copy, so addresses are compared. An unknown
  // label gives null.
  EXPECT_EQ(c.window("main"), &m);
  EXPECT_EQ(c.window("floating-dropzone"), &d);
  EXPECT_EQ(c.window("other"), nullptr);

  struct Row {
    const char* key;
    bool main, drop;
  };
  // Paired with want by position; the keys merely label failures. A new flag needs a row at the
  // same place in both tables.
  const Row flags[] = {
      {"center", m.center, d.center},
      {"resizable", m.resizable, d.resizable},
      {"maximizable", m.maximizable, d.maximizable},
      {"closable", m.closable, d.closable},
      {"focus", m.focus, d.focus},
      {"focusable", m.focusable, d.focusable},
      {"visible", m.visible, d.visible},
      {"decorations", m.decorations, d.decorations},
      {"transparent", m.transparent, d.transparent},
      {"alwaysOnTop", m.always_on_top, d.always_on_top},
      {"skipTaskbar", m.skip_taskbar, d.skip_taskbar},
      {"dragDropEnabled", m.drag_drop_enabled, d.drag_drop_enabled},
      {"create", m.create, d.create},
  };
  const Row want[] = {
      {"center", true, false},      {"resizable", true, false},    {"maximizable", true, false},
      {"closable", true, true},     {"focus", true, true},         {"focusable", true, true},
      {"visible", true, false},     {"decorations", false, false}, {"transparent", true, true},
      {"alwaysOnTop", false, true}, {"skipTaskbar", false, true},  {"dragDropEnabled", true, true},
      {"create", true, true},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(flags[i].main, want[i].main) << "main " << want[i].key;
    EXPECT_EQ(flags[i].drop, want[i].drop) << "floating-dropzone " << want[i].key;
  }

  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(m.title, "Quorvane");
  EXPECT_EQ(std::make_pair(m.width, m.height), std::make_pair(1200, 800));
  EXPECT_EQ(std::make_pair(m.min_width, m.min_height), std::make_pair(800, 600));
  // The main window has no upper size limit, while the dropzone is limited to 440 by 560.
  EXPECT_FALSE(m.max_width.has_value());
  EXPECT_FALSE(m.max_height.has_value());

  EXPECT_EQ(d.label, "floating-dropzone");
  EXPECT_EQ(d.url, "index.html#floating-dropzone");
  EXPECT_EQ(d.title, "Drop Files to Compress");
  EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(350, 460));
  EXPECT_EQ(std::make_pair(d.min_width, d.min_height), std::make_pair(320, 420));
  EXPECT_EQ(d.max_width, 440);
  EXPECT_EQ(d.max_height, 560);
}

TEST(AppConfig, ContextAndIcon) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.default_window_icon.width, 48u);
  EXPECT_EQ(ctx.default_window_icon.height, 48u);
  // Four bytes per pixel: 48 * 48 * 4 = 9216. The alpha byte comes last, so row 24, column 10 has
  // it at (24 * 48 + 10) * 4 + 3 = 4651.
  EXPECT_EQ(ctx.default_window_icon.pixels.size(), 9216u);
  // Opaque in the middle, transparent in the corner.
  EXPECT_EQ(ctx.default_window_icon.pixels[(24 * 48 + 10) * 4 + 3], 255);
  EXPECT_EQ(ctx.default_window_icon.pixels[3], 0);
  for (const char* w : {"main", "floating-dropzone"}) {
    EXPECT_TRUE(ctx.capability.allows(w, "window:minimize"));
    EXPECT_TRUE(ctx.capability.allows(w, "event:listen"));
    EXPECT_FALSE(ctx.capability.allows(w, "clipboard:read_image"));
  }
  // Permissions depend on the window label, so a label that is not listed is denied even what both
  // real windows may do.
  EXPECT_FALSE(ctx.capability.allows("other", "window:minimize"));
}

}  // namespace
}  // namespace qv
