// The GtkStatusIcon backend on a real X display: the menu it builds, and that
// clicks and menu choices reach the tray's routing through the real signals.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "commands/system/insomnia.h"
#include "commands/windows/dropzone.h"
#include "platform/linux/tray_gtk.h"
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

using testing::FakeApp;
using testing::ScopedHome;
using testing::TempDir;

// Builds a real tray before each test, feeds it clicks and menu choices, and reads the outcome
// from the process-wide dropzone and insomnia flags, from what FakeApp recorded, or from the GTK
// widgets themselves. The tests start no main loop, so events GTK has queued wait until pump runs
// them. GtkStatusIcon is deprecated in GTK 3, so the warnings are silenced around the whole
// fixture and its tests.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class TrayBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
  void SetUp() override {
    // These flags outlive a test, so they are reset before the tray is built; the toggle checks
    // count on starting from hidden.
    DROPZONE_VISIBLE = false;
    DROPZONE_PINNED = false;
    insomnia_flag() = false;
    ASSERT_TRUE(build_tray(app, backend).ok());
  }
  // Handles what is already queued and returns; FALSE keeps an iteration from blocking when
  // nothing is left.
  static void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  TempDir dir;
  ScopedHome home{dir.path()};
  FakeApp app;
  // Declared after app, so it is destroyed first, while the app it was built with still exists.
  GtkTrayBackend backend;
};

TEST_F(TrayBackendTest, MenuTooltipAndIconAsBuilt) {
  GtkStatusIcon* icon = backend.status_icon();
  ASSERT_NE(icon, nullptr);
  gchar* tip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tip, "Quorvane — Dropzone & Quick Compression");
  g_free(tip);
  GdkPixbuf* pb = gtk_status_icon_get_pixbuf(icon);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 44);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 44);

  GList* children = gtk_container_get_children(GTK_CONTAINER(backend.menu_widget()));
  const auto& model = tray_menu_entries();
  // Fatal on a mismatch, because the loop below indexes the model by the widget's position.
  ASSERT_EQ(g_list_length(children), model.size());
  size_t i = 0;
  for (GList* l = children; l; l = l->next, ++i) {
    SCOPED_TRACE(i);
    GtkWidget* w = GTK_WIDGET(l->data);
    if (model[i].kind == TrayMenuEntry::Kind::Separator) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(w));
      continue;
    }
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), model[i].text.c_str());
    EXPECT_EQ(gtk_widget_get_sensitive(w), model[i].enabled);
    guint key = 0;
    GdkModifierType mods{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), &key, &mods);
    if (model[i].id == "quit") {
      EXPECT_EQ(key, guint(GDK_KEY_q));
      EXPECT_EQ(mods, GDK_CONTROL_MASK);
    } else {
      // A label with no accelerator reports key 0.
      EXPECT_EQ(key, 0u);
    }
  }
  // Frees the list only; the menu still owns its items.
  g_list_free(children);
}

TEST_F(TrayBackendTest, LeftReleaseTogglesAndRightClickOpensTheMenuOnly) {
  ASSERT_TRUE(backend.inject_button(1, true));
  EXPECT_FALSE(DROPZONE_VISIBLE);
  ASSERT_TRUE(backend.inject_button(1, false));
  EXPECT_TRUE(DROPZONE_VISIBLE);
  ASSERT_TRUE(backend.inject_button(1, true, true));  // double click
  EXPECT_TRUE(DROPZONE_VISIBLE);
  EXPECT_EQ(backend.menu_popups(), 0);

  ASSERT_TRUE(backend.inject_button(3, true));
  ASSERT_TRUE(backend.inject_button(3, false));
  pump();
  EXPECT_EQ(backend.menu_popups(), 1);
  EXPECT_TRUE(DROPZONE_VISIBLE);
  gtk_menu_popdown(GTK_MENU(backend.menu_widget()));
  pump();

  ASSERT_TRUE(backend.inject_button(1, false));
  EXPECT_FALSE(DROPZONE_VISIBLE);
  // One event for each real toggle, hidden to shown and shown to hidden; the presses and the right
  // click add none.
  EXPECT_EQ(app.events_named("floating-dropzone-status-changed").size(), 2u);
}

TEST_F(TrayBackendTest, MenuItemsReachTheRouting) {
  EXPECT_FALSE(backend.inject_menu_item("title"));  // disabled
  EXPECT_FALSE(backend.inject_menu_item("nope"));
  ASSERT_TRUE(backend.inject_menu_item("insomnia"));
  EXPECT_TRUE(insomnia_flag());
  ASSERT_TRUE(backend.inject_menu_item("open"));
  // Compares the whole sequence, so order matters and the earlier insomnia choice must have added
  // no window operation.
  EXPECT_EQ(app.window_ops(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));
  EXPECT_FALSE(app.quit_code.has_value());
  ASSERT_TRUE(backend.inject_menu_item("quit"));
  EXPECT_EQ(app.quit_code, 0);
}

TEST_F(TrayBackendTest, FallbackIconIsTheWindowIcon) {
  auto icon = backend.default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 48u);
  // Four bytes a pixel with no row padding: 48 * 48 * 4 = 9216.
  EXPECT_EQ(icon->pixels.size(), size_t{48} * 48 * 4);
}

TEST_F(TrayBackendTest, ASecondBuildIsRefused) {
  // SetUp has already built a tray with this app and backend, so this is the second call.
  auto st = build_tray(app, backend);
  EXPECT_FALSE(st.ok());
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace qv
