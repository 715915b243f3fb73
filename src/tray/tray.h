#pragma once
// The tray icon and its menu. The menu and the routing of icon and menu events
// are plain data and functions here; the shell supplies the icon itself through
// a TrayBackend (GtkStatusIcon on Linux).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/result.h"

namespace qv {

struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // empty when none
  bool checkable = false;   // shows a check mark for the state it switches
  bool checked = false;
};

// The eleven entries in menu order.
const std::vector<TrayMenuEntry>& tray_menu_entries();

inline constexpr const char* kTrayTooltip = "Quorvane — Dropzone & Quick Compression";

enum class TrayButton { Left, Right, Middle, Other };
enum class TrayButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

// Everything the backend needs to put the icon up.
struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;  // build_tray turns it off: the menu is for the right button
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::optional<RgbaImage8> icon;  // none: the icon has no image
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Creates the menu and the icon; the backend keeps them for the life of the process.
  virtual Status build(const TraySpec& spec) = 0;
  // The application's default window icon, if it has one.
  virtual std::optional<RgbaImage8> default_window_icon() = 0;
  // Whether a tray host shows the icon now (a StatusNotifierItem host or an XEmbed tray).
  virtual bool shown_by_a_host() = 0;
  // Sets the check mark of a checkable entry; from any thread.
  virtual void set_checked(const std::string& item_id, bool checked) {
    (void)item_id;
    (void)checked;
  }
};

// Decodes a PNG into 8-bit RGBA; none when it does not decode.
std::optional<RgbaImage8> decode_png_rgba(std::string_view bytes);

// The first candidate that decodes, else the default window icon, else none.
std::optional<RgbaImage8> choose_tray_icon(TrayBackend& backend, const std::vector<std::string_view>& candidates);

// Builds the tray once; `app` must outlive it. The error is the backend's.
Status build_tray(AppHandle& app, TrayBackend& backend);
Status build_tray(AppHandle& app, TrayBackend& backend, const std::vector<std::string_view>& icon_candidates);

// Hooks registered with the icon; both run on the main thread.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);
void on_tray_menu_event(AppHandle& app, const std::string& item_id);

// The main window was closed. Without a tray host showing the icon nothing
// would lead back to the program, so it ends as Quit does.
void on_main_window_closed(AppHandle& app, TrayBackend& backend);

// What a close request of the main window does. With a tray host the window
// closes (the icon leads back). Without one it closes, and so ends the program,
// only when nothing runs in the background; else the remembered choice holds,
// or the user is asked.
enum class MainCloseAction { Close, Ask, KeepInBackground, Quit };
enum class RememberedCloseChoice { None, KeepInBackground, Quit };
MainCloseAction main_close_action(bool tray_host_shows_icon, bool background_work, RememberedCloseChoice remembered);

// Whether a folder watcher runs or the drop zone is shown.
bool background_work_running();

// The user's remembered answer to the close question, in ~/.quorvane-close-choice.json
// ({"whenWorkRunsInBackground": "keep" | "quit"}); None when unset or unreadable.
RememberedCloseChoice load_close_choice();
Status save_close_choice(RememberedCloseChoice choice);

// Unminimise, show and focus the main window; nothing once it has been closed.
void focus_main_window(AppHandle& app);

// Runs the clipboard flow and drops its result (spawned by the clipboard item).
void tray_clipboard_task(AppHandle& app);

}  // namespace qv
