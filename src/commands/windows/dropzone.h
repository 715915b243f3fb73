#pragma once
// The floating drop-zone window: its shown and pinned flags, the small file
// that remembers them, its placement, the page's commands and the close hook.
// Everything here talks to the desktop only through AppHandle/AppWindow.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.h"
#include "commands/windows/main_window.h"
#include "core/app_handle.h"
#include "core/fs.h"
#include "core/json.h"
#include "event_names.h"

namespace qv {

inline constexpr const char* kDropzoneLabel = "floating-dropzone";
inline constexpr const char* kDropzoneStateFile = ".quorvane-floating-dropzone.json";
inline constexpr const char* kDropzoneStatusEvent = event::floating_dropzone_status_changed;

// Whether the drop zone is shown, as the native side believes; false at start.
extern std::atomic<bool> DROPZONE_VISIBLE;
// Whether the drop zone is kept above other windows; false at start.
extern std::atomic<bool> DROPZONE_PINNED;

struct DropzoneState {
  bool visible = false;
  bool pinned = false;
  bool operator==(const DropzoneState&) const = default;
};

// {"pinned": .., "visible": ..} in that order.
ordered_json dropzone_state_json(const DropzoneState& s);
// The exact bytes of the state file: two-space indent, no final line break.
std::string dropzone_state_text(const DropzoneState& s);
// Reads a state file's text leniently: anything but a JSON boolean under a key reads as false.
DropzoneState parse_dropzone_state(const std::string& text);

fs::path dropzone_state_path();
// The stored state; a state saved but not yet on the disk counts as stored.
DropzoneState load_dropzone_state();
// Hands the state to a background writer and returns at once: the file is
// written whole to a work file and renamed into place, writes keep their order
// and a failed one is logged and otherwise ignored.
void save_dropzone_state(bool visible, bool pinned);
// Waits until every saved state is on the disk (or its write failed).
void flush_dropzone_state();

// Where the drop zone goes on this monitor: its top right corner, 350 wide,
// 20 from the right edge, 32 from the top, all scaled by the monitor's scale.
struct DropzonePosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const DropzonePosition&) const = default;
};
DropzonePosition dropzone_position(const MonitorInfo& monitor);
// Truncates toward zero and saturates at the int32 bounds; NaN gives 0.
std::int32_t saturating_trunc_i32(double v);

// Moves the window to dropzone_position of the primary monitor; nothing when there is none.
void position_dropzone(AppHandle& app, AppWindow& window);

// The tray's left click: toggles like toggle_floating_dropzone without forceState.
bool toggle_dropzone_from_tray(AppHandle& app);

// The set-up step: restores the stored pinned flag, applies it to the window and hides it.
void setup_dropzone(AppHandle& app);

enum class WindowEventType { CloseRequested, Destroyed, Other };
// The shell's window-event hook. Handles only the drop zone's close request:
// hides it instead, records visible false and tells the pages. Answers true
// when the shell must prevent the close.
bool on_dropzone_window_event(AppHandle* app, const std::string& label, WindowEventType kind);

namespace cmd {
CommandOutcome show_floating_dropzone(const CommandRequest& req);
CommandOutcome hide_floating_dropzone(const CommandRequest& req);
CommandOutcome toggle_floating_dropzone(const CommandRequest& req);
CommandOutcome set_popover_pinned(const CommandRequest& req);
CommandOutcome get_floating_dropzone_status(const CommandRequest& req);
}  // namespace cmd

}  // namespace qv
