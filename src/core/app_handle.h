#pragma once
// The one interface through which commands reach the desktop. The GTK shell
// implements it; tests use a recording fake; the tool server passes none.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv {

// A window found by its label ("main", "floating-dropzone").
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_position(int x, int y) = 0;  // physical pixels
  virtual bool is_visible() const = 0;
};

struct RgbaImage8 {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, straight alpha
};

// A clipboard read's error when the image's RGBA pixels would take more than the decode
// budget (512 MiB); the image is then not decoded at all.
inline constexpr const char* kClipboardImageTooLargeText =
    "The clipboard image is too large to compress (more than 512 MiB of pixels)";
inline Error clipboard_image_too_large_error() { return make_error(kClipboardImageTooLargeText, ErrorKind::TooLarge); }

struct MonitorInfo {
  int x = 0, y = 0;           // origin, physical pixels
  int width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  enum class Kind { OpenFiles, OpenFolders, PickFolder } kind = Kind::OpenFiles;
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = true;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers a named event with its payload to every window.
  virtual void emit(const std::string& event, const json& payload) = 0;
  // The window with this label, or none when it does not exist (any more).
  virtual std::shared_ptr<AppWindow> window(const std::string& label) = 0;
  // The same, but a configured window the user closed is made again first (its page loads
  // anew with the stored state); none for a label without a configuration.
  virtual std::shared_ptr<AppWindow> open_window(const std::string& label) { return window(label); }
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  // The clipboard's image; fails with clipboard_image_too_large_error() for one above the budget.
  virtual Result<RgbaImage8> clipboard_read_image() = 0;
  // Taken by value: the shell keeps the pixels without another copy.
  virtual Status clipboard_write_image(RgbaImage8 image) = 0;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // The same, as the one notification kept under `notification_id` (a watcher's own):
  // each call updates it where the desktop can, instead of adding another.
  virtual Status notify_replacing(const std::string& notification_id, const std::string& title,
                                  const std::string& body) {
    (void)notification_id;
    return notify(title, body);
  }
  // Blocks the calling (non-main) thread until the user answers; empty when cancelled.
  virtual std::vector<std::string> run_dialog(const DialogRequest& request) = 0;
  // Registers (or with an empty accelerator unregisters) the one global shortcut.
  virtual Status register_shortcut(const std::string& accelerator) = 0;
  virtual Status unregister_shortcuts() = 0;
  // Opens a file, folder or URI with the system's default application.
  virtual Status open_with_default(const std::string& path_or_uri) = 0;
  // Ends the program with this exit code after a bounded shutdown.
  virtual void quit(int code) = 0;
  // Ends the program the same way and starts its executable again.
  virtual void restart() = 0;
};

}  // namespace qv
