/*
 * Puts a tray item and its menu on the session bus and works out whether a tray host is showing
 * it. The constructor asks for the bus; connected() then exports the item and the menu and claims
 * a name, the outcome of which starts the watch for the watcher. Once that appears, the item is
 * registered and the watcher is asked whether a host exists. The answers set flags in Impl from
 * which state() is derived, and changed() tells the owner to look again. The callbacks hold a raw
 * pointer to Impl, so its destructor must stop them before the memory goes.
 */
#include "platform/linux/tray_sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "core/log.h"
#include "platform/linux/main_thread.h"

namespace qv {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to create the menu server and to answer the "Menu" property; the two must agree or
// hosts would look for the menu in the wrong place.
constexpr const char* kMenuPath = "/MenuBar";
// A watcher that never answers must not leave the program without any icon.
constexpr guint kWaitSeconds = 5;

// GDBus checks incoming calls against this description before the handlers see them, so on_method
// can unpack its arguments without testing their types. A property added here also needs a branch
// in on_get_property that returns the declared type.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Only a bus that is there: GIO would otherwise autolaunch a private one through X11.
bool session_bus_configured() {
  // An address in the environment is enough. Otherwise the usual socket is looked for: with
  // XDG_RUNTIME_DIR=/run/user/1000 that is /run/user/1000/bus. Only its existence is tested, so
  // connecting can still fail later, in on_bus.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  gchar* socket = g_build_filename(runtime, "bus", nullptr);
  const bool there = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return there;
}

// Returns a floating variant for the caller to consume. Without an icon the result is an empty
// array that still has the type the property declares.
GVariant* pixmaps(const std::optional<RgbaImage8>& icon) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->width && icon->height) {
    const std::string argb = argb32_network_order(*icon);
    // The variant copies the bytes, so the temporary string may go out of scope. The "@ay" below
    // inserts this ready-made variant instead of building one from arguments.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guchar));
    g_variant_builder_add(&b, "(ii@ay)", gint32(icon->width), gint32(icon->height), bytes);
  }
  return g_variant_builder_end(&b);
}

// The element type is spelled out because it cannot be inferred from an array without elements.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// "CmdOrControl+Q" as the menu protocol writes a shortcut: [["Control", "q"]].
GVariant* shortcut_variant(const std::string& accelerator) {
  // Both the last part and unknown modifiers are passed on as they are, so "Ctrl+Shift+F5" becomes
  // [["Control", "Shift", "F5"]]. parse_tray_accelerator, by contrast, refuses an unknown
  // modifier.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t plus; (plus = accelerator.find('+', start)) != std::string::npos; start = plus + 1)
    parts.push_back(accelerator.substr(start, plus - start));
  // The text after the last plus, or the whole string when there is none, so `parts` is never
  // empty.
  parts.push_back(accelerator.substr(start));
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    if (i + 1 == parts.size()) {
      // Only a single character is lowered, giving the "q" of the example above; a name such as
      // "F5" keeps its case.
      if (p.size() == 1) p[0] = char(g_ascii_tolower(p[0]));
    } else if (p == "CmdOrControl" || p == "CommandOrControl" || p == "CmdOrCtrl" || p == "Ctrl" || p == "Control") {
      p = DBUSMENU_MENUITEM_SHORTCUT_CONTROL;
    } else if (p == "Alt") {
      p = DBUSMENU_MENUITEM_SHORTCUT_ALT;
    } else if (p == "Shift") {
      p = DBUSMENU_MENUITEM_SHORTCUT_SHIFT;
    } else if (p == "Super" || p == "Meta") {
      p = DBUSMENU_MENUITEM_SHORTCUT_SUPER;
    }
    g_variant_builder_add(&keys, "s", p.c_str());
  }
  GVariantBuilder all;
  // The outer array allows for several key combinations in sequence; an accelerator here is only
  // one, so it gets one element.
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

}  // namespace

// Moves alpha from the end of each pixel to the front: R=10, G=20, B=30, A=255 is written as 255,
// 10, 20, 30. Writing byte by byte gives the same order on any processor.
std::string argb32_network_order(const RgbaImage8& image) {
  std::string out;
  const std::size_t n = std::size_t(image.width) * image.height;
  // A buffer too short for the stated size gives an empty string instead of a partial image.
  if (image.pixels.size() < n * 4) return out;
  out.resize(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.pixels[i * 4];
    out[i * 4 + 0] = char(p[3]);
    out[i * 4 + 1] = char(p[0]);
    out[i * 4 + 2] = char(p[1]);
    out[i * 4 + 3] = char(p[2]);
  }
  return out;
}

// Holds the bus objects and the progress of the registration. Its address is handed to GLib as
// callback data, so it must stay in one place until the destructor has run. Ids of 0 and null
// pointers mean that a step has not been reached, which the destructor relies on.
struct StatusNotifierItem::Impl {
  // A copy of the description, also kept up to date by set_checked, because the menu may be built
  // only after marks have changed.
  TraySpec spec;
  Hooks hooks;
  // Shared by the asynchronous calls, so cancelling it once ends all that are in flight.
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  guint signal_id = 0;
  guint wait_id = 0;
  DbusmenuServer* menu = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::string service;  // the name the item is registered under

  // Starts true so that the state is Waiting from the outset; the constructor clears it when there
  // is no bus to ask.
  bool asking_bus = true;
  bool watcher = false;
  bool asking_watcher = false;  // the watch has not answered yet
  int pending_calls = 0;        // registration and host questions in flight
  // Set when the watcher accepts the item and cleared when the watcher goes. It says nothing about
  // a host being there to draw it, which `host` does.
  bool registered = false;
  bool host = false;
  // Only turns Waiting into Absent. A late success still gives Shown, so a slow tray can take over
  // after the wait has ended.
  bool gave_up_waiting = false;

  State state() const {
    // Tested before the pending work, so asking again about hosts while the item is shown does not
    // make it flicker through Waiting.
    if (registered && host) return State::Shown;
    const bool busy = asking_bus || asking_watcher || pending_calls > 0;
    // With the item registered and the host question open, pending_calls is 1 and the state is
    // Waiting; if the answer is no, the count drops to 0 and the state becomes Absent.
    return busy && !gave_up_waiting ? State::Waiting : State::Absent;
  }

  void changed() {
    if (hooks.state_changed) hooks.state_changed();
  }

  // ---- the item object --------------------------------------------------------

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view m = method;
    // The hook runs before the reply is sent, so the host's call stays open until the hook
    // returns. An unset hook still gets a normal, empty reply.
    if (m == "Activate") {
      if (self->hooks.activate) self->hooks.activate();
    } else if (m == "SecondaryActivate") {
      if (self->hooks.secondary_activate) self->hooks.secondary_activate();
    } else if (m == "ContextMenu") {
      // The coordinates go on to the hook, which may ignore them.
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      if (self->hooks.context_menu) self->hooks.context_menu(x, y);
    }
    // Scroll does nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("quorvane");
    if (p == "Title") return g_variant_new_string("Quorvane");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(self->spec.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    // The tooltip text goes into the title field; the icon name, the pictures and the longer
    // description stay empty.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->spec.tooltip.c_str(), "");
    // Tells the host that a primary click should open the menu, the counterpart of connecting
    // "activate" on the GTK icon.
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->spec.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus requires an error to be set whenever null is returned here.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  // Called once, from connected(). It reads the marks from `spec`, so changes made before the bus
  // answered are included.
  void build_menu() {
    menu = dbusmenu_server_new(kMenuPath);
    root = dbusmenu_menuitem_new();
    for (const auto& e : spec.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (e.kind == TrayMenuEntry::Kind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
        if (e.checkable) {
          // The presence of this property is what set_checked and checked_state later use to tell
          // a checkable entry from a plain one.
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(
              item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
              e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (!e.accelerator.empty())
          dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                 shortcut_variant(e.accelerator));
        // The item owns this copy of the id. Separators get none, so exported_item passes over
        // them.
        g_object_set_data_full(G_OBJECT(item), "qv-tray-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_item_activated), this);
      }
      dbusmenu_menuitem_child_append(root, item);
      // The parent took its own reference when the child was appended, so ours is released and the
      // item lives as long as the tree does.
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu, root);
  }

  // The exported entry with this id, once the menu is on the bus.
  DbusmenuMenuitem* exported_item(const std::string& id) const {
    // Null until build_menu has run, which may be never if there is no bus.
    if (!root) return nullptr;
    for (GList* l = dbusmenu_menuitem_get_children(root); l; l = l->next) {
      auto* item = static_cast<DbusmenuMenuitem*>(l->data);
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-tray-id"));
      // Returns the first match, so with duplicate ids only the first exported entry is found. The
      // pointer is borrowed from the tree.
      if (item_id && id == item_id) return item;
    }
    return nullptr;
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A disabled entry cannot be chosen, whatever a host sends.
    if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
    // The id is read from the item, so one handler serves the whole menu.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-tray-id"));
    if (id && self->hooks.menu_item) self->hooks.menu_item(id);
  }

  // ---- the bus and the watcher --------------------------------------------------

  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    if (!bus) {
      // Cancellation comes from the destructor, so Impl may already be gone: `data` must not be
      // touched before this check.
      const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(err);
      if (cancelled) return;
      auto* self = static_cast<Impl*>(data);
      // Any other failure means there is no bus to wait for; the state becomes Absent and the
      // owner is told.
      self->asking_bus = false;
      self->changed();
      return;
    }
    // The reference obtained from g_bus_get_finish passes to connected(), which keeps it in `bus`.
    static_cast<Impl*>(data)->connected(bus);
  }

  void connected(GDBusConnection* connection) {
    bus = connection;
    asking_bus = false;
    GError* err = nullptr;
    node = g_dbus_node_info_new_for_xml(kItemXml, &err);
    // The null entry is the property setter: the properties are all declared read-only, so none is
    // needed.
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
    if (node)
      object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
    // An id of 0 covers both a description that did not parse and a failed registration. With
    // nothing left in flight, the state is now Absent.
    if (!object_id) {
      log_line(std::string("The tray item cannot be put on the session bus: ") + (err ? err->message : "unknown"));
      if (err) g_error_free(err);
      changed();
      return;
    }
    // The menu is built before the watcher hears of the item, so a host that follows the "Menu"
    // property finds it there.
    build_menu();
    // Subscribed before the item is registered, so that a host arriving right after the
    // registration is not missed.
    signal_id = g_dbus_connection_signal_subscribe(bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_watcher_signal, this, nullptr);
    // The name hosts look for; the bus's own unique name when another process holds it.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Set before the name is asked for: asking_bus is already false, and without this the state
    // would read Absent while the name and the watcher are still being settled.
    asking_watcher = true;
    // Without queueing, a name already taken is reported at once through on_name_lost instead of
    // leaving the request waiting for its owner to let go.
    own_id = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          &Impl::on_name_acquired, &Impl::on_name_lost, this, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The first outcome decides the name. Later changes are ignored, because the watcher has been
    // or will be given the one stored here.
    if (!self->service.empty()) return;
    self->service = name;
    self->start_watch();
  }

  static void on_name_lost(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Also called if the name is lost after it was acquired, in which case the stored name stays,
    // and with a null bus when the connection has closed.
    if (!self->service.empty() || !bus) return;
    // The fallback is the connection's unique name, of the form ":1.57", which exists as long as
    // the connection does.
    self->service = g_dbus_connection_get_unique_name(bus);
    self->start_watch();
  }

  void start_watch() {
    // Keeps to a single watch, whose id the destructor can then remove.
    if (watch_id) return;
    watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher = true;
    // Raises pending_calls before asking_watcher is cleared, so there is no gap in which the state
    // would read Absent. A watcher that restarts ends up here again and gets a new registration.
    self->register_item();
    self->asking_watcher = false;
    self->changed();
  }

  // Also called at the start when nobody owns the watcher's name, which is how a desktop without
  // one leaves Waiting early. When a running watcher goes, the registration it held goes with it,
  // so both flags are cleared.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher = false;
    self->registered = false;
    self->host = false;
    self->asking_watcher = false;
    self->changed();
  }

  void register_item() {
    // Matched by the decrement in on_registered. The -1 below selects the default timeout of
    // GDBus, which is longer than kWaitSeconds; the timer covers that difference.
    ++pending_calls;
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           &Impl::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    // As in on_bus, a cancelled call may arrive after Impl is gone, so this test comes before any
    // use of `data`.
    if (!reply && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    --self->pending_calls;
    if (reply) {
      g_variant_unref(reply);
      self->registered = true;
      // Being registered is not enough to be shown, so the next question follows at once and keeps
      // pending_calls above 0 when changed() runs.
      self->ask_host();
    } else {
      // The item stays unregistered and nothing is in flight any more, so the owner falls back to
      // its other icon.
      log_line(std::string("The tray host did not take the tray item: ") + err->message);
      g_error_free(err);
    }
    self->changed();
  }

  void ask_host() {
    // Several of these questions may overlap when hosts come and go, hence a counter instead of a
    // flag.
    ++pending_calls;
    // The expected reply type is given, so an answer of another shape arrives as an error and
    // on_host_answer can unpack "(v)" directly.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel, &Impl::on_host_answer, this);
  }

  static void on_host_answer(GObject* source, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    --self->pending_calls;
    // Cleared first, so an error or a value that is not a boolean counts as no host.
    self->host = false;
    if (reply) {
      GVariant* v = nullptr;
      g_variant_get(reply, "(v)", &v);
      self->host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
      // g_variant_get returned a new reference to the inner value, to be released apart from the
      // reply.
      if (v) g_variant_unref(v);
      g_variant_unref(reply);
    } else {
      g_error_free(err);
    }
    self->changed();
  }

  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view s = signal;
    // The signal only prompts a new question: after one host leaves, another may remain, and the
    // watcher's property knows that. Before registration it can be ignored, because on_registered
    // asks anyway.
    if (self->registered && (s == "StatusNotifierHostRegistered" || s == "StatusNotifierHostUnregistered"))
      self->ask_host();
  }

  static gboolean on_wait_over(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning G_SOURCE_REMOVE ends the source, so its id is forgotten here; the destructor would
    // otherwise try to remove a source that no longer exists.
    self->wait_id = 0;
    self->gave_up_waiting = true;
    self->changed();
    return G_SOURCE_REMOVE;
  }

  ~Impl() {
    // Comes first: calls still in flight then finish with a cancelled error, and their callbacks
    // return without touching this object.
    g_cancellable_cancel(cancel);
    if (wait_id) g_source_remove(wait_id);
    // The watch, the name, the subscription and the object all call back with this pointer, so
    // they are removed before the members they use are released.
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (bus && signal_id) g_dbus_connection_signal_unsubscribe(bus, signal_id);
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (root) g_object_unref(root);
    if (menu) g_object_unref(menu);
    if (node) g_dbus_node_info_unref(node);
    // Released after the subscription and the object, whose removal above still needs the
    // connection.
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }
};

StatusNotifierItem::StatusNotifierItem(const TraySpec& spec, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->spec = spec;
  impl_->hooks = std::move(hooks);
  if (!session_bus_configured()) {
    // The state is Absent at once. No callback is made, since the owner does not hold the finished
    // object yet; it has to ask for the state itself after construction.
    impl_->asking_bus = false;
    return;
  }
  // Started before the bus is asked, so the five seconds cover the whole exchange and not only the
  // watcher's part.
  impl_->wait_id = g_timeout_add_seconds(kWaitSeconds, &Impl::on_wait_over, impl_.get());
  // Asynchronous, so a slow bus does not hold up the start; on_bus is called from the main loop.
  g_bus_get(G_BUS_TYPE_SESSION, impl_->cancel, &Impl::on_bus, impl_.get());
}

// Defined here, where Impl is complete, so that deleting impl_ can run its cleanup.
StatusNotifierItem::~StatusNotifierItem() = default;

StatusNotifierItem::State StatusNotifierItem::state() const { return impl_->state(); }

void StatusNotifierItem::set_checked(const std::string& item_id, bool checked) {
  QV_ASSERT_MAIN_THREAD();
  // The menu description keeps the mark too: a menu exported later starts from it.
  for (auto& e : impl_->spec.menu)
    if (e.id == item_id && e.checkable) e.checked = checked;
  DbusmenuMenuitem* item = impl_->exported_item(item_id);
  // Skipped when the menu is not exported yet or the entry is not checkable; in the first case the
  // mark stored above is used by build_menu.
  if (item && dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE))
    dbusmenu_menuitem_property_set_int(
        item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

#ifdef QV_TEST_HOOKS
// Reads the mark from the exported item and not from `spec`, so it shows what hosts are told;
// "none" also covers a menu that has not been exported.
std::string StatusNotifierItem::checked_state(const std::string& item_id) const {
  DbusmenuMenuitem* item = impl_->exported_item(item_id);
  if (!item || !dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE)) return "none";
  return dbusmenu_menuitem_property_get_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
                 DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
             ? "on"
             : "off";
}
#endif

}  // namespace qv
