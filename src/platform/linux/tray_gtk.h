#pragma once
// The tray icon on Linux: a StatusNotifierItem where a host for it runs (its
// watcher is on the session bus), else a GtkStatusIcon for XEmbed trays. Both
// share the menu's entries and the routing of clicks.
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/linux/tray_sni.h"
#include "tray/tray.h"

namespace qv {

class GtkTrayBackend : public TrayBackend {
 public:
  GtkTrayBackend() = default;
  ~GtkTrayBackend() override;
  GtkTrayBackend(const GtkTrayBackend&) = delete;
  GtkTrayBackend& operator=(const GtkTrayBackend&) = delete;

  Status build(const TraySpec& spec) override;
  std::optional<RgbaImage8> default_window_icon() override;
  bool shown_by_a_host() override { return host() != TrayHost::None; }
  void set_checked(const std::string& item_id, bool checked) override;

  enum class TrayHost { None, StatusNotifier, XEmbed };
  // Which host shows the icon now.
  TrayHost host() const;

#ifdef QV_TEST_HOOKS
  // Deliver events through the same signal handlers a real click reaches.
  // button: 1 left, 2 middle, 3 right. Answers false when there is no icon.
  bool inject_button(int button, bool press, bool double_click = false);
  // Activates the menu item with this id as a click in the open menu would.
  bool inject_menu_item(const std::string& id);
  // The check mark of a checkable entry in the XEmbed menu and in the exported one: "on",
  // "off", or "none" when the entry shows none.
  std::string checked_state(const std::string& id) const;
  int menu_popups() const { return menu_popups_; }
  GtkWidget* menu_widget() const { return menu_; }
  GtkStatusIcon* status_icon() const { return icon_; }
#endif

 private:
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* e, gpointer self);
  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* e, gpointer self);
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);
  static void on_activate(GtkStatusIcon*, gpointer self);
  static void on_item_activate(GtkMenuItem* item, gpointer self);
  void popup(guint button, guint time);
  // The XEmbed icon stands in while no StatusNotifierItem host shows the item.
  void update_status_icon();
  void apply_checked(const std::string& item_id, bool checked);

  TraySpec spec_;
  std::unique_ptr<StatusNotifierItem> sni_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items_;
  int menu_popups_ = 0;
};

#ifdef QV_TEST_HOOKS
// Test builds only: reads command lines from the FIFO named by $QUORVANE_TEST_TRAY_FIFO
// on the main loop and writes answers, one a line, to the file named by $QUORVANE_TEST_TRAY_LOG:
//   icon <left|middle|right> <press|release|double>  -> "icon ok"
//   menu <id>                                        -> "menu <id> ok" or "menu <id> refused"
//   invoke <command> <json args>                     -> "answer <command> <json>" or "reject <command> <text>"
//   insomnia                                         -> "insomnia true" or "insomnia false"
//   busy <seconds>   a runtime task running `sleep`, recorded as the FFmpeg child -> "busy <pid>"
//   tray                                             -> "tray sni", "tray xembed" or "tray none"
//   checked <id>  the entry's check mark in both menus    -> "checked <id> <menu> <exported>" (on|off|none)
// Does nothing when $QUORVANE_TEST_TRAY_FIFO is not set.
void start_tray_test_hook(AppHandle& app, GtkTrayBackend& backend);
#endif

// Splits "CmdOrControl+Q" into a GDK key value and modifiers; false when it does not parse.
bool parse_tray_accelerator(const std::string& accel, guint* key, GdkModifierType* mods);

}  // namespace qv
