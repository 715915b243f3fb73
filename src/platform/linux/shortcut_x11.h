#pragma once
// One global shortcut, grabbed on the X11 root window.
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::gtk {

struct ParsedAccelerator {
  unsigned long keysym = 0;
  unsigned int modifiers = 0;  // X11 masks
};

// "CommandOrControl+Alt+C", "Ctrl+Shift+F5", ...; none when a part is unknown.
std::optional<ParsedAccelerator> parse_accelerator(const std::string& accelerator);

class GlobalShortcut {
 public:
  // `handler(accelerator, pressed)` runs on the main thread.
  using Handler = std::function<void(const std::string&, bool pressed)>;
  explicit GlobalShortcut(Handler handler);
  ~GlobalShortcut();
  // Main thread only. Replaces any earlier grab.
  Status grab(const std::string& accelerator);
  void release();

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace qv::gtk
