#pragma once
// The tray icon as a StatusNotifierItem: an object on the session bus that the
// desktop's tray host shows (GNOME's and KDE's panels show only these). Its
// menu is exported through libdbusmenu-glib. Activate is the left click.
#include <functional>
#include <memory>
#include <string>

#include "tray/tray.h"

namespace qv {

class StatusNotifierItem {
 public:
  struct Hooks {
    std::function<void()> activate;                  // the left click
    std::function<void()> secondary_activate;        // the middle click
    std::function<void(int x, int y)> context_menu;  // a host that does not read the menu itself
    std::function<void(const std::string& id)> menu_item;
    std::function<void()> state_changed;
  };
  enum class State {
    Waiting,  // still asking the bus
    Absent,   // no session bus, no watcher, no host, or the watcher refused the item
    Shown,    // registered with a watcher that has a host
  };

  // Starts at once and goes on from the main loop; never autolaunches a bus.
  StatusNotifierItem(const TraySpec& spec, Hooks hooks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  State state() const;
  // Main thread: the exported entry's check mark (its toggle state).
  void set_checked(const std::string& item_id, bool checked);
#ifdef QV_TEST_HOOKS
  // "on", "off", or "none" when the entry has no check mark or is not exported.
  std::string checked_state(const std::string& item_id) const;
#endif

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The icon in the item's IconPixmap form: 32-bit ARGB in network byte order.
std::string argb32_network_order(const RgbaImage8& image);

}  // namespace qv
