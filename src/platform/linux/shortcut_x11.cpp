#include "platform/linux/shortcut_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

// Xlib's macros clash with our names.
#undef Status
#undef Bool

namespace qv::gtk {

std::optional<ParsedAccelerator> parse_accelerator(const std::string& accelerator) {
  ParsedAccelerator out;
  std::string rest = accelerator;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    auto plus = rest.find('+', pos);
    parts.push_back(rest.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos));
    if (plus == std::string::npos) break;
    pos = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl" || m == "command" || m == "cmd")
      out.modifiers |= ControlMask;
    else if (m == "alt" || m == "option") out.modifiers |= Mod1Mask;
    else if (m == "shift") out.modifiers |= ShiftMask;
    else if (m == "super" || m == "meta") out.modifiers |= Mod4Mask;
    else return std::nullopt;
  }
  std::string key = parts.back();
  if (key.size() == 1) {
    char c = char(std::tolower(static_cast<unsigned char>(key[0])));
    key.assign(1, c);
  } else {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "space") key = "space";
    else if (lower == "enter" || lower == "return") key = "Return";
    else if (lower == "esc" || lower == "escape") key = "Escape";
    else if (lower == "tab") key = "Tab";
    else if (lower[0] == 'f' && lower.size() <= 3) key = "F" + lower.substr(1);
  }
  KeySym sym = XStringToKeysym(key.c_str());
  if (sym == NoSymbol) return std::nullopt;
  out.keysym = sym;
  return out;
}

struct GlobalShortcut::Impl {
  Handler handler;
  std::string accelerator;
  Display* display = nullptr;
  Window root = 0;
  KeyCode keycode = 0;
  unsigned int modifiers = 0;
  bool grabbed = false;
  bool filtering = false;
};

namespace {
// The lock keys must not change whether the shortcut matches.
const unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GlobalShortcut::Impl*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (!impl->grabbed || (ev->type != KeyPress && ev->type != KeyRelease)) return GDK_FILTER_CONTINUE;
  if (ev->xkey.keycode != impl->keycode) return GDK_FILTER_CONTINUE;
  unsigned int state = ev->xkey.state & ~(LockMask | Mod2Mask);
  if ((state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask)) != impl->modifiers) return GDK_FILTER_CONTINUE;
  if (impl->handler) impl->handler(impl->accelerator, ev->type == KeyPress);
  return GDK_FILTER_REMOVE;
}
}  // namespace

GlobalShortcut::GlobalShortcut(Handler handler) : impl_(new Impl) { impl_->handler = std::move(handler); }

GlobalShortcut::~GlobalShortcut() {
  release();
  if (impl_->filtering) gdk_window_remove_filter(nullptr, filter, impl_);
  delete impl_;
}

void GlobalShortcut::release() {
  if (!impl_->grabbed) return;
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  for (unsigned int v : kLockVariants) XUngrabKey(impl_->display, impl_->keycode, impl_->modifiers | v, impl_->root);
  XFlush(impl_->display);
  gdk_x11_display_error_trap_pop_ignored(gd);
  impl_->grabbed = false;
}

Status GlobalShortcut::grab(const std::string& accelerator) {
  release();
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return make_error("Unsupported shortcut: " + accelerator);
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return make_error("Global shortcuts need an X11 display");
  impl_->display = GDK_DISPLAY_XDISPLAY(gd);
  impl_->root = DefaultRootWindow(impl_->display);
  impl_->keycode = XKeysymToKeycode(impl_->display, KeySym(parsed->keysym));
  if (impl_->keycode == 0) return make_error("Unsupported shortcut: " + accelerator);
  impl_->modifiers = parsed->modifiers;
  impl_->accelerator = accelerator;
  // Held keys repeat as presses only, without release events in between.
  XkbSetDetectableAutoRepeat(impl_->display, True, nullptr);
  gdk_x11_display_error_trap_push(gd);
  for (unsigned int v : kLockVariants)
    XGrabKey(impl_->display, impl_->keycode, impl_->modifiers | v, impl_->root, False, GrabModeAsync, GrabModeAsync);
  XSync(impl_->display, False);
  if (gdk_x11_display_error_trap_pop(gd) != 0) {
    gdk_x11_display_error_trap_push(gd);
    for (unsigned int v : kLockVariants) XUngrabKey(impl_->display, impl_->keycode, impl_->modifiers | v, impl_->root);
    XSync(impl_->display, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    return make_error("The shortcut " + accelerator + " is already taken by another program");
  }
  impl_->grabbed = true;
  if (!impl_->filtering) {
    gdk_window_add_filter(nullptr, filter, impl_);
    impl_->filtering = true;
  }
  return {};
}

}  // namespace qv::gtk
