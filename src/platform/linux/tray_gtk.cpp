/*
 * Builds a GTK menu and a status icon from one TraySpec and keeps a StatusNotifierItem beside
 * them, with the GTK icon visible until a host shows that item. build() creates all three, and the
 * state changes of the item then drive update_status_icon(). Clicks and menu choices from either
 * side end in the two callbacks held in spec_, while check marks travel the other way, from
 * set_checked() into both menus. Widgets are touched on the main thread, which several methods
 * assert. In test builds, lines read from a FIFO are turned into the same signals and answered in
 * a log file.
 */
#include "platform/linux/tray_gtk.h"

#include "platform/linux/main_thread.h"
#include "startup/app_config.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#ifdef QV_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "bridge/bridge.h"
#include "commands/system/insomnia.h"
#include "core/log.h"
#include "core/process_slot.h"
#include "core/runtime.h"
#include "core/subprocess.h"
#endif

namespace qv {

// GtkStatusIcon is deprecated in GTK 3 but still the one icon that XEmbed trays
// show and that reports the mouse button; silence the warnings here only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// GDK numbers the buttons from 1: left, middle, right. Higher numbers, such as the extra buttons
// of some mice, become Other rather than being dropped.
TrayButton button_of(guint b) {
  switch (b) {
    case 1: return TrayButton::Left;
    case 2: return TrayButton::Middle;
    case 3: return TrayButton::Right;
    default: return TrayButton::Other;
  }
}

// Null for an empty image or a buffer too short for its size; a longer buffer is accepted and its
// tail ignored. A 32x32 icon needs 32 * 32 * 4 = 4096 bytes.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage8& img) {
  if (img.width == 0 || img.height == 0 || img.pixels.size() < size_t{img.width} * img.height * 4) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the lifetime of `img`. The
  // size_t cast makes the product wide before it is multiplied.
  GBytes* bytes = g_bytes_new(img.pixels.data(), size_t{img.width} * img.height * 4);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                            static_cast<int>(img.height), static_cast<int>(img.width * 4));
  // The pixbuf holds its own reference to the bytes, so ours is dropped here; the caller owns the
  // returned pixbuf.
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// The parts before the last are modifiers and the last is the key: "CmdOrControl+Q" sets
// GDK_CONTROL_MASK and looks up "q". On false the outputs are not to be used, since `mods` may
// already hold the modifiers read before the unknown one.
bool parse_tray_accelerator(const std::string& accel, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = GdkModifierType(0);
  std::stringstream in(accel);
  std::string part, last;
  std::vector<std::string> parts;
  while (std::getline(in, part, '+')) parts.push_back(part);
  // An empty string gives no parts at all, and parts.back() below needs at least one.
  if (parts.empty()) return false;
  // Stops before the last part; a lone "F5" skips the loop and keeps no modifiers.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "CmdOrControl" || m == "CommandOrControl" || m == "CmdOrCtrl" || m == "Control" || m == "Ctrl")
      *mods = GdkModifierType(*mods | GDK_CONTROL_MASK);
    else if (m == "Alt") *mods = GdkModifierType(*mods | GDK_MOD1_MASK);
    else if (m == "Shift") *mods = GdkModifierType(*mods | GDK_SHIFT_MASK);
    else if (m == "Super" || m == "Meta") *mods = GdkModifierType(*mods | GDK_SUPER_MASK);
    else return false;
  }
  std::string k = parts.back();
  // Single letters are lowered because "Q" and "q" name different GDK key values, and Shift is
  // stated as a modifier instead. Longer names such as "F5" must keep their spelling for the
  // lookup.
  if (k.size() == 1) k[0] = static_cast<char>(g_ascii_tolower(k[0]));
  *key = gdk_keyval_from_name(k.c_str());
  return *key != GDK_KEY_VoidSymbol && *key != 0;
}

GtkTrayBackend::~GtkTrayBackend() {
  // The item goes first: its hooks capture this object and reach the menu and the icon, which are
  // taken down after it.
  sni_.reset();
  if (menu_) gtk_widget_destroy(menu_);
  if (icon_) g_object_unref(icon_);
}

Status GtkTrayBackend::build(const TraySpec& spec) {
  QV_ASSERT_MAIN_THREAD();
  // icon_ is set only near the end of a successful build, so a failed one can be tried again but a
  // finished one cannot be repeated.
  if (icon_) return make_error("the tray icon already exists");
  // Kept as a copy because the signal handlers read the callbacks from it long after build() has
  // returned.
  spec_ = spec;

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return make_error("could not create the tray menu");
  // A new menu starts with a floating reference; sinking it makes this code an owner, which is why
  // the failure paths below both destroy and unref.
  g_object_ref_sink(menu);
  for (const auto& e : spec_.menu) {
    GtkWidget* item = nullptr;
    if (e.kind == TrayMenuEntry::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = e.checkable ? gtk_check_menu_item_new_with_label(e.text.c_str())
                         : gtk_menu_item_new_with_label(e.text.c_str());
      if (item) {
        // Set before "activate" is connected below, so the initial mark is not reported as a
        // choice by the user.
        if (e.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        gtk_widget_set_sensitive(item, e.enabled);
        guint key = 0;
        GdkModifierType mods{};
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
        // Shown beside the text like the other platforms' menus; the menu is a popup, so it binds nothing.
        if (!e.accelerator.empty() && GTK_IS_ACCEL_LABEL(child) && parse_tray_accelerator(e.accelerator, &key, &mods))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
        // The widget carries its own copy of the id, freed along with it; on_item_activate reads
        // it back to learn which entry was chosen.
        g_object_set_data_full(G_OBJECT(item), "qv-tray-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayBackend::on_item_activate), this);
        // Separators are not entered here, so lookups by id see only entries that can carry a
        // label. The pointers are borrowed from the menu.
        items_.emplace_back(e.id, item);
      }
    }
    if (!item) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      // The pointers in items_ belong to the menu just destroyed, so they must go too before the
      // error is returned.
      items_.clear();
      return make_error("could not create the tray menu entry " + (e.id.empty() ? std::string("separator") : e.id));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  GtkStatusIcon* icon = gtk_status_icon_new();
  if (!icon) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    items_.clear();
    return make_error("could not create the tray icon");
  }
  gtk_status_icon_set_tooltip_text(icon, spec_.tooltip.c_str());
  // No gtk_status_icon_set_name(): on an icon a tray has already embedded it unrealizes and
  // maps the icon again, and GDK reports the unbalanced map with a Gdk-CRITICAL at every start.
  g_signal_connect(icon, "popup-menu", G_CALLBACK(&GtkTrayBackend::on_popup_menu), this);
  // Without this connection a left click still reaches on_icon_event through the button handlers,
  // but opens no menu.
  if (spec_.menu_on_left_click) g_signal_connect(icon, "activate", G_CALLBACK(&GtkTrayBackend::on_activate), this);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(&GtkTrayBackend::on_button_press), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(&GtkTrayBackend::on_button_release), this);
  if (spec_.icon) {
    // An image that cannot be converted is not an error: the icon is then left without a picture
    // and the build goes on.
    if (GdkPixbuf* pb = pixbuf_from_rgba(*spec_.icon)) {
      gtk_status_icon_set_from_pixbuf(icon, pb);
      g_object_unref(pb);
    }
  }
  // Stored only now that nothing below can fail, so a failed build leaves both members null.
  menu_ = menu;
  icon_ = icon;

  // The item's hooks lead to the same callbacks as the GTK signals. D-Bus activation has no
  // separate press and release, so it is reported as one Click with the button Up.
  StatusNotifierItem::Hooks hooks;
  hooks.activate = [this] {
    if (spec_.on_icon_event) spec_.on_icon_event({TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Up});
  };
  hooks.secondary_activate = [this] {
    if (spec_.on_icon_event) spec_.on_icon_event({TrayIconEvent::Kind::Click, TrayButton::Middle, TrayButtonState::Up});
  };
  // The coordinates sent by the host are ignored; popup() chooses the place itself. Button 3
  // stands for the right click that asked for the menu.
  hooks.context_menu = [this](int, int) { popup(3, gtk_get_current_event_time()); };
  hooks.menu_item = [this](const std::string& id) {
    if (spec_.on_menu_event) spec_.on_menu_event(id);
  };
  hooks.state_changed = [this] { update_status_icon(); };
  sni_ = std::make_unique<StatusNotifierItem>(spec_, std::move(hooks));
  // Called directly because the constructor reports nothing through state_changed, even when it
  // finds no session bus and settles at once.
  update_status_icon();
  return {};
}

// Runs at the end of build() and again at each state change of the item, so it must cope with
// being called when nothing has changed.
void GtkTrayBackend::update_status_icon() {
  QV_ASSERT_MAIN_THREAD();
  if (!icon_) return;
  // Hidden only once a StatusNotifierItem host shows the item. Not while the bus is asked: an icon
  // hidden and shown again as an XEmbed tray embeds it is mapped once more than it was unmapped,
  // and GDK reports that with a Gdk-CRITICAL at start.
  const bool wanted = !sni_ || sni_->state() != StatusNotifierItem::State::Shown;
  // Visibility is set only when it differs, which avoids needless unmapping and mapping. Waiting
  // and Absent both give `wanted` true; only Shown hides the icon.
  if (bool(gtk_status_icon_get_visible(icon_)) != wanted) gtk_status_icon_set_visible(icon_, wanted);
}

void GtkTrayBackend::set_checked(const std::string& item_id, bool checked) {
  // The change is passed to the main thread because apply_checked works on widgets. The id is
  // captured by value, so the caller's string may be gone by the time it runs.
  gtk::run_on_main([this, item_id, checked] { apply_checked(item_id, checked); });
}

void GtkTrayBackend::apply_checked(const std::string& item_id, bool checked) {
  QV_ASSERT_MAIN_THREAD();
  // The loop does not stop at the first match, so entries that share an id are all marked. Entries
  // with the id that are not checkable are passed over.
  for (auto& [id, w] : items_) {
    if (id != item_id || !GTK_IS_CHECK_MENU_ITEM(w)) continue;
    // Setting the mark activates the item; that must not reach the menu hook as a choice.
    g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(&GtkTrayBackend::on_item_activate), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
    g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(&GtkTrayBackend::on_item_activate), this);
  }
  // The exported menu has its own copy of the mark and is updated even when no GTK entry matched.
  if (sni_) sni_->set_checked(item_id, checked);
}

// The StatusNotifierItem takes precedence. The GTK icon counts only when it is both visible and
// embedded, because a visible icon that no tray has taken is seen by nobody.
GtkTrayBackend::TrayHost GtkTrayBackend::host() const {
  QV_ASSERT_MAIN_THREAD();
  if (sni_ && sni_->state() == StatusNotifierItem::State::Shown) return TrayHost::StatusNotifier;
  if (icon_ && gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_)) return TrayHost::XEmbed;
  return TrayHost::None;
}

std::optional<RgbaImage8> GtkTrayBackend::default_window_icon() {
  // The windows' icon from the application configuration.
  RgbaImage8 icon = ::qv::default_window_icon();
  // Stricter than pixbuf_from_rgba: the buffer must match exactly, so a 16x16 icon needs 1024
  // bytes and one of 1028 is refused.
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != size_t{icon.width} * icon.height * 4)
    return std::nullopt;
  return icon;
}

gboolean GtkTrayBackend::on_button_press(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
  auto* t = static_cast<GtkTrayBackend*>(self);
  TrayIconEvent ev;
  // GDK sends separate event types for the second and third press of a quick series; both are
  // reported as DoubleClick, after the plain presses that came before them.
  ev.kind = (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) ? TrayIconEvent::Kind::DoubleClick
                                                                           : TrayIconEvent::Kind::Click;
  ev.button = button_of(e->button);
  ev.state = TrayButtonState::Down;
  if (t->spec_.on_icon_event) t->spec_.on_icon_event(ev);
  return FALSE;  // the icon's own handler still turns a right press into "popup-menu"
}

gboolean GtkTrayBackend::on_button_release(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
  auto* t = static_cast<GtkTrayBackend*>(self);
  // GDK has no double-click form of a release, so the kind is Click even when the release ends a
  // double click.
  TrayIconEvent ev{TrayIconEvent::Kind::Click, button_of(e->button), TrayButtonState::Up};
  if (t->spec_.on_icon_event) t->spec_.on_icon_event(ev);
  return FALSE;
}

void GtkTrayBackend::on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self) {
  static_cast<GtkTrayBackend*>(self)->popup(button, time);
}

void GtkTrayBackend::on_activate(GtkStatusIcon*, gpointer self) {
  // "activate" carries neither a button nor a time, so button 1 is passed with the time of the
  // event being handled.
  static_cast<GtkTrayBackend*>(self)->popup(1, gtk_get_current_event_time());
}

void GtkTrayBackend::popup(guint button, guint time) {
  QV_ASSERT_MAIN_THREAD();
  // Counted before the check for a menu, so the counter tells how often a popup was asked for, not
  // how often one opened.
  ++menu_popups_;
  if (!menu_) return;
  // Placed beside the icon when a tray hosts it, else at the pointer.
  const bool embedded = icon_ && gtk_status_icon_is_embedded(icon_);
  // gtk_status_icon_position_menu expects the status icon as its user data, so the function and
  // the icon are passed together or both left null.
  gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, embedded ? gtk_status_icon_position_menu : nullptr,
                 embedded ? icon_ : nullptr, button, time);
}

void GtkTrayBackend::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* t = static_cast<GtkTrayBackend*>(self);
  // The id comes from the item itself, which lets one handler serve all entries without searching
  // items_.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-tray-id"));
  if (id && t->spec_.on_menu_event) t->spec_.on_menu_event(id);
}

#ifdef QV_TEST_HOOKS
bool GtkTrayBackend::inject_button(int button, bool press, bool double_click) {
  if (!icon_) return false;
  // A double click is built only for a press; with `press` false the flag has no effect.
  GdkEvent* e = gdk_event_new(press ? (double_click ? GDK_2BUTTON_PRESS : GDK_BUTTON_PRESS) : GDK_BUTTON_RELEASE);
  e->button.button = static_cast<guint>(button);
  e->button.time = GDK_CURRENT_TIME;
  gboolean handled = FALSE;
  // These signals return a gboolean, so the emission needs a place to store it, even though the
  // result is not used here.
  g_signal_emit_by_name(icon_, press ? "button-press-event" : "button-release-event", e, &handled);
  // The icon's own press handler is what opens the menu; without a tray host it never runs,
  // so a right press asks for the menu the way it would.
  if (press && !double_click && button == 3) g_signal_emit_by_name(icon_, "popup-menu", 3u, guint(GDK_CURRENT_TIME));
  gdk_event_free(e);
  return true;
}

// Gives two words, the GTK menu first and the exported one second: "on off" would mean that the
// two menus disagree.
std::string GtkTrayBackend::checked_state(const std::string& id) const {
  std::string menu = "none";
  for (const auto& [item_id, w] : items_)
    if (item_id == id && GTK_IS_CHECK_MENU_ITEM(w))
      menu = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) ? "on" : "off";
  return menu + " " + (sni_ ? sni_->checked_state(id) : std::string("none"));
}

bool GtkTrayBackend::inject_menu_item(const std::string& id) {
  for (auto& [item_id, w] : items_) {
    if (item_id != id) continue;
    if (!gtk_widget_is_sensitive(w)) return false;  // a disabled entry cannot be chosen
    gtk_menu_item_activate(GTK_MENU_ITEM(w));
    return true;
  }
  return false;
}

namespace {

// Carries the state of the test connection between calls from the main loop. `pending` holds input
// that does not yet end in a newline, and `app` and `backend` are borrowed.
struct TestHook {
  AppHandle* app = nullptr;
  GtkTrayBackend* backend = nullptr;
  std::string log_path;
  std::string pending;
  std::mutex log_mu;

  void answer(const std::string& line) {
    // The lock keeps whole lines apart when a task answers at the same time as the main loop.
    // Opening and closing the file for one line means it is written out when this returns.
    std::lock_guard<std::mutex> l(log_mu);
    std::ofstream out(log_path, std::ios::app);
    out << line << "\n";
  }

  void run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "icon") {
      std::string button, action;
      in >> button >> action;
      // An unknown button word becomes 0, which button_of reports as Other.
      const int b = button == "left" ? 1 : button == "middle" ? 2 : button == "right" ? 3 : 0;
      // Any action but "release" counts as a press, and only "double" makes it a double click.
      backend->inject_button(b, action != "release", action == "double");
      answer("icon ok");
    } else if (verb == "menu") {
      std::string id;
      in >> id;
      answer("menu " + id + (backend->inject_menu_item(id) ? " ok" : " refused"));
    } else if (verb == "invoke") {
      std::string name, rest;
      in >> name;
      std::getline(in, rest);
      // Missing or malformed JSON becomes an empty object, so the command still runs and can judge
      // its arguments itself.
      json args = parse_json(rest).value_or(json::object());
      // The name is captured by value because the answer may come after run() has returned. A name
      // that dispatch_command does not accept is rejected below instead.
      auto respond = [this, name](CommandOutcome o) {
        if (o.ok()) answer("answer " + name + " " + o->dump());
        else answer("reject " + name + " " + o.error());
      };
      if (!dispatch_command(app, name, args, false, respond))
        answer("reject " + name + " " + command_not_found_text(name));
    } else if (verb == "emit") {
      std::string event, rest;
      in >> event;
      std::getline(in, rest);
      // Unlike "invoke", a payload that does not parse becomes JSON null.
      app->emit(event, parse_json(rest).value_or(json()));
      answer("emit " + event + " ok");
    } else if (verb == "insomnia") {
      answer(std::string("insomnia ") + (insomnia_flag().load() ? "true" : "false"));
    } else if (verb == "busy") {
      // "busy" alone leaves 60, since the extraction finds the stream already at its end.
      int seconds = 60;
      in >> seconds;
      // run_process stays busy until `sleep` ends, so it is given to the runtime instead of
      // holding up the main loop. The answer is sent from on_start, as the pid is known only then.
      Runtime::global().spawn_blocking([this, seconds] {
        ProcessOptions opts;
        opts.on_start = [this](pid_t pid) {
          ffmpeg_process_slot().set(pid);
          answer("busy " + std::to_string(pid));
        };
        auto r = run_process({"sleep", std::to_string(seconds)}, opts);
        if (!r) log_line("Failed to start the busy process: " + r.error());
      });
    } else if (verb == "checked") {
      std::string id;
      in >> id;
      answer("checked " + id + " " + backend->checked_state(id));
    } else if (verb == "tray") {
      switch (backend->host()) {
        case GtkTrayBackend::TrayHost::StatusNotifier: answer("tray sni"); break;
        case GtkTrayBackend::TrayHost::XEmbed: answer("tray xembed"); break;
        case GtkTrayBackend::TrayHost::None: answer("tray none"); break;
      }
    } else if (!verb.empty()) {
      answer("unknown " + verb);
    }
  }

  static gboolean on_input(GIOChannel* ch, GIOCondition, gpointer self) {
    auto* h = static_cast<TestHook*>(self);
    const int fd = g_io_channel_unix_get_fd(ch);
    char buf[4096];
    // Reads until nothing is left, which works only because the descriptor is non-blocking; an
    // interrupted read is tried again.
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        h->pending.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    size_t nl;
    // One read may hold several lines or part of one: "tray\nche" runs "tray" and keeps "che" for
    // the next call. A line is removed before it runs, so it cannot be run twice.
    while ((nl = h->pending.find('\n')) != std::string::npos) {
      std::string line = h->pending.substr(0, nl);
      h->pending.erase(0, nl + 1);
      h->run(line);
    }
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

void start_tray_test_hook(AppHandle& app, GtkTrayBackend& backend) {
  const char* fifo = std::getenv("QUORVANE_TEST_TRAY_FIFO");
  const char* log = std::getenv("QUORVANE_TEST_TRAY_LOG");
  // Both variables must be set and not empty, since commands without a place for their answers
  // would be of no use.
  if (!fifo || !*fifo || !log || !*log) return;
  // Read and write: the FIFO never reports end-of-file when a writer goes away.
  int fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  auto* hook = new TestHook;  // lives as long as the process
  hook->app = &app;
  hook->backend = &backend;
  hook->log_path = log;
  GIOChannel* ch = g_io_channel_unix_new(fd);
  // The watch keeps its own reference to the channel, so ours can be dropped next. `app` and
  // `backend` must outlive the main loop's use of this watch.
  g_io_add_watch(ch, G_IO_IN, &TestHook::on_input, hook);
  g_io_channel_unref(ch);
  // Written after the watch is in place, so a test that waits for this line knows its commands
  // will be read.
  hook->answer("hook ready");
}
#endif

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace qv
