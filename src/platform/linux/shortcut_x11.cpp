/*
 * Grabs one key combination on the X root window and tells a handler when it is pressed and let
 * go. grab() parses the accelerator, turns it into a keycode, grabs it once for each combination
 * of lock modifiers and installs a GDK event filter, which reduces the raw key events to one press
 * and one release per hold. release() undoes the grabs but leaves the filter in place until the
 * destructor. The filter and the release timer both hold a raw pointer to the shared Impl, so they
 * must be gone before it is deleted.
 */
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

// Splits at each "+": the last part is the key and those before it are modifiers in any letter
// case. "Ctrl+Shift+K" gives ControlMask | ShiftMask and the keysym of "k". An empty text, a
// trailing "+" or an unknown modifier gives nullopt.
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
  // Keysym names are case-sensitive, so a single letter is looked up in lower case, and Shift
  // counts only where it is written out.
  if (key.size() == 1) {
    char c = char(std::tolower(static_cast<unsigned char>(key[0])));
    key.assign(1, c);
  } else {
    // The common names are accepted in any case, and "f12" becomes "F12". Other names go to Xlib
    // as written, so "Left" is found but "left" is not.
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "space") key = "space";
    else if (lower == "enter" || lower == "return") key = "Return";
    else if (lower == "esc" || lower == "escape") key = "Escape";
    else if (lower == "tab") key = "Tab";
    else if (lower[0] == 'f' && lower.size() <= 3) key = std::string("F").append(lower, 1);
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
  // The keycode, modifiers and lock variants describe the active grab. release() needs the same
  // values to undo it, so they change only after it has run.
  KeyCode keycode = 0;
  unsigned int modifiers = 0;
  std::vector<unsigned int> lock_variants;  // every combination of the lock modifiers in use
  unsigned int lock_mask = 0;
  bool grabbed = false;
  bool filtering = false;
  bool held = false;  // pressed and not yet released: further presses are the key's auto-repeat
  // Down since before the grab: its auto-repeat presses are no press of the shortcut. Its release
  // may go to another window, so the key is looked at until it is up.
  bool down_before_grab = false;
  guint release_watch = 0;
};

namespace {

// The modifier bit a lock key sits on (NumLock is usually Mod2, ScrollLock Mod5 or none).
unsigned int modifier_of(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  // Unused slots in the modifier map hold 0, so a key missing from the keyboard would otherwise
  // match one of them.
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return 0;
  // The map has eight rows of max_keypermod keycodes, one row per modifier bit. A key found in row
  // 4 gives 1 << 4 = 16, which is Mod2Mask.
  unsigned int mask = 0;
  for (int m = 0; m < 8 && !mask; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == code) {
        mask = 1u << m;
        break;
      }
  XFreeModifiermap(map);
  return mask;
}

// Caps Lock, Num Lock and Scroll Lock must not change whether the shortcut matches.
void compute_lock_variants(GlobalShortcut::Impl* impl) {
  // Reads the display and the modifiers from impl, so grab() sets both first.
  std::vector<unsigned int> locks = {LockMask};
  for (KeySym sym : {KeySym(XK_Num_Lock), KeySym(XK_Scroll_Lock)}) {
    unsigned int m = modifier_of(impl->display, sym);
    // A lock on a modifier the shortcut itself uses cannot be told apart from it.
    if (m && !(m & impl->modifiers) && std::find(locks.begin(), locks.end(), m) == locks.end()) locks.push_back(m);
  }
  impl->lock_mask = 0;
  for (unsigned int m : locks) impl->lock_mask |= m;
  impl->lock_variants.clear();
  // Each value of bits picks one subset of the locks. With Caps Lock (2) and Num Lock on Mod2 (16)
  // the variants are 0, 2, 16 and 18. An X key grab matches the modifier state exactly, so each
  // needs its own grab.
  for (unsigned int bits = 0; bits < (1u << locks.size()); ++bits) {
    unsigned int v = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (bits & (1u << i)) v |= locks[i];
    impl->lock_variants.push_back(v);
  }
}

// Without detectable auto-repeat a held key sends release and press pairs with one time stamp.
bool release_is_repeat(Display* d, const XKeyEvent& release) {
  // XPeekEvent blocks on an empty queue, so the queue is checked first. Peeking leaves the press
  // in place for the filter to handle next.
  if (XEventsQueued(d, QueuedAfterReading) == 0) return false;
  XEvent next;
  XPeekEvent(d, &next);
  return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
}

bool key_is_down(Display* d, KeyCode code) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // The server reports 256 keys as bits, eight to a byte: keycode 38 is bit 6 of byte 4.
  return (keys[code / 8] >> (code % 8)) & 1;
}

void stop_release_watch(GlobalShortcut::Impl* impl) {
  if (impl->release_watch) g_source_remove(impl->release_watch);
  impl->release_watch = 0;
  impl->down_before_grab = false;
}

gboolean watch_release(gpointer data) {
  auto* impl = static_cast<GlobalShortcut::Impl*>(data);
  if (key_is_down(impl->display, impl->keycode)) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE ends the timer, so its id is cleared here; otherwise
  // stop_release_watch would try to remove a source that is gone.
  impl->release_watch = 0;
  impl->down_before_grab = false;
  return G_SOURCE_REMOVE;
}

GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GlobalShortcut::Impl*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (!impl->grabbed || (ev->type != KeyPress && ev->type != KeyRelease)) return GDK_FILTER_CONTINUE;
  if (ev->xkey.keycode != impl->keycode) return GDK_FILTER_CONTINUE;
  if (ev->type == KeyRelease) {
    // The press of this key was never reported, so its release ends the watch without a call to
    // the handler.
    if (impl->down_before_grab) {
      if (release_is_repeat(impl->display, ev->xkey)) return GDK_FILTER_REMOVE;
      stop_release_watch(impl);
      return GDK_FILTER_REMOVE;
    }
    // Matched by the key alone: the modifiers may be let go first.
    if (!impl->held) return GDK_FILTER_CONTINUE;
    // held stays true through a repeat pair, so the press that follows is swallowed as well.
    if (release_is_repeat(impl->display, ev->xkey)) return GDK_FILTER_REMOVE;
    impl->held = false;
    if (impl->handler) impl->handler(impl->accelerator, false);
    return GDK_FILTER_REMOVE;
  }
  // With Num Lock on, Ctrl+K arrives as 4 + 16 = 20, and clearing the lock mask leaves 4,
  // ControlMask. An extra Shift would leave 5, which does not match and is passed on to GDK.
  unsigned int state = ev->xkey.state & ~impl->lock_mask;
  if ((state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask)) != impl->modifiers) return GDK_FILTER_CONTINUE;
  if (impl->held || impl->down_before_grab) return GDK_FILTER_REMOVE;  // auto-repeat: one press, one call
  impl->held = true;
  if (impl->handler) impl->handler(impl->accelerator, true);
  return GDK_FILTER_REMOVE;
}
}  // namespace

GlobalShortcut::GlobalShortcut(Handler handler) : impl_(new Impl) { impl_->handler = std::move(handler); }

GlobalShortcut::~GlobalShortcut() {
  // This also cancels the timer, and the filter goes next, so nothing can still reach impl_ when
  // it is deleted.
  release();
  if (impl_->filtering) gdk_window_remove_filter(nullptr, filter, impl_);
  delete impl_;
}

void GlobalShortcut::release() {
  // Also covers an object that has grabbed nothing yet, whose display is still null.
  if (!impl_->grabbed) return;
  GdkDisplay* gd = gdk_display_get_default();
  // An X error outside a trap would end the program through GDK's error handler.
  gdk_x11_display_error_trap_push(gd);
  for (unsigned int v : impl_->lock_variants)
    XUngrabKey(impl_->display, impl_->keycode, impl_->modifiers | v, impl_->root);
  XFlush(impl_->display);
  gdk_x11_display_error_trap_pop_ignored(gd);
  impl_->grabbed = false;
  impl_->held = false;
  stop_release_watch(impl_);
}

Status GlobalShortcut::grab(const std::string& accelerator) {
  // The old shortcut goes first, so a failure further down leaves none active.
  release();
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return make_error("Unsupported shortcut: " + accelerator);
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return make_error("Global shortcuts need an X11 display");
  impl_->display = GDK_DISPLAY_XDISPLAY(gd);
  impl_->root = DefaultRootWindow(impl_->display);
  impl_->keycode = XKeysymToKeycode(impl_->display, KeySym(parsed->keysym));
  // Keycode 0 means that no key on the current keyboard produces this keysym.
  if (impl_->keycode == 0) return make_error("Unsupported shortcut: " + accelerator);
  impl_->modifiers = parsed->modifiers;
  impl_->accelerator = accelerator;
  impl_->held = false;
  compute_lock_variants(impl_);
  // Held keys repeat as presses only, without release events in between.
  XkbSetDetectableAutoRepeat(impl_->display, True, nullptr);
  gdk_x11_display_error_trap_push(gd);
  for (unsigned int v : impl_->lock_variants)
    XGrabKey(impl_->display, impl_->keycode, impl_->modifiers | v, impl_->root, False, GrabModeAsync, GrabModeAsync);
  // Grab errors arrive asynchronously. The sync makes the server work through all the requests
  // while the trap is still set, so a refusal is counted here.
  XSync(impl_->display, False);
  if (gdk_x11_display_error_trap_pop(gd) != 0) {
    // One refused variant fails the whole shortcut. The others may have succeeded, so all are
    // ungrabbed again rather than leaving it to work only in some lock states.
    gdk_x11_display_error_trap_push(gd);
    for (unsigned int v : impl_->lock_variants)
      XUngrabKey(impl_->display, impl_->keycode, impl_->modifiers | v, impl_->root);
    XSync(impl_->display, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
    return make_error("The shortcut " + accelerator + " is already taken by another program");
  }
  impl_->grabbed = true;
  // A key already down is polled every 25 ms until it is up, and filter() swallows its presses
  // meanwhile. The first press reported is then a new one.
  if (key_is_down(impl_->display, impl_->keycode)) {
    impl_->down_before_grab = true;
    impl_->release_watch = g_timeout_add(25, watch_release, impl_);
  }
  // The filter is added once and serves later grabs too, matching the single removal in the
  // destructor.
  if (!impl_->filtering) {
    gdk_window_add_filter(nullptr, filter, impl_);
    impl_->filtering = true;
  }
  return {};
}

}  // namespace qv::gtk
