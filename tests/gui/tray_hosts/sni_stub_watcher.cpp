// A stand-in StatusNotifierWatcher with a host, for the tray test: it owns the
// watcher's name on the session bus it is started on, takes item registrations,
// and drives the registered item the way a panel would. Commands, one a line on
// stdin; answers, one a line on stdout:
//   (at start)        -> "watcher ready"
//   (a registration)  -> "registered <service> <path>"
//   props             -> "prop <name> <value>" for each property, then "props done"
//   layout            -> "item <id> <type> enabled=<b> shortcut=<keys> toggle=<type:state|none> label=<text>"
//                        per entry, then "layout done"
//   activate          -> "activate ok" or "activate error <text>"
//   click <label>     -> "click ok <label>" or "click error <text>"
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Plays the panel's side of the tray protocol from one GLib main loop. A registration arriving on
// the bus stores the item's bus name and object path; commands read from stdin then use that pair
// to query the item, read its menu or click an entry, and print the answers. A driver should wait
// for the "registered" line before sending commands, since until then there is no item to call.
// Bus handlers and commands run in the same loop, so the shared globals need no lock, and a
// command waiting for its reply holds up everything else.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

GDBusConnection* g_bus = nullptr;
// Both are empty until an item registers. A later registration overwrites them, so commands go to
// the latest item.
std::string g_item_name;  // the bus name and object path of the registered item
std::string g_item_path;
// Input that has not yet been ended by a newline; on_input adds to it and cuts whole lines off the
// front.
std::string g_pending;

// Stdout to a pipe is block-buffered, so without the flush the reader would wait for an answer
// that is still in this process.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Takes either form of registration. "/org/x/Item" from sender ":1.5" gives the name ":1.5" and
// that path; "org.x.Item" gives that name and the path "/StatusNotifierItem". A host registration
// just gets an empty reply, since the host property is always true here.
void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // The & in the format borrows the string from params: it is not freed, and it is copied into
    // the globals to outlast the call.
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // A path means "this object of the caller"; a name means its /StatusNotifierItem.
    if (service[0] == '/') {
      g_item_name = sender;
      g_item_path = service;
    } else {
      g_item_name = service;
      g_item_path = "/StatusNotifierItem";
    }
    // This ends the invocation, which must not be touched afterwards. The names are already stored
    // by now, so a command sent after the "registered" line finds them.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    say("registered " + g_item_name + " " + g_item_path);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The last branch serves RegisteredStatusNotifierItems, the one property left in the XML. The item
// is listed as name and path joined, such as ":1.5/StatusNotifierItem", and the list is empty
// before any registration.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
  const std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (!g_item_name.empty()) g_variant_builder_add(&b, "s", (g_item_name + g_item_path).c_str());
  return g_variant_builder_end(&b);
}

// Calls a method on the registered item and waits up to 10 s. The caller owns the reply and must
// unref it; null means failure, with the reason in err, which is left alone on success. A floating
// args is consumed by the call. The default path is evaluated at each call, so it follows the
// latest registration. A null reply_type accepts any reply, while a reply of another type than the
// one given counts as an error.
GVariant* call_item(const char* iface, const char* method, GVariant* args, const char* reply_type, std::string* err,
                    const std::string& path = g_item_path) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(g_bus, g_item_name.c_str(), path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &e);
  if (!r) {
    *err = e ? e->message : "failed";
    if (e) g_error_free(e);
  }
  return r;
}

// The item names its menu object in its Menu property. An empty result means either that the call
// failed, with err set, or that the property is not an object path, with err untouched.
std::string menu_path(std::string* err) {
  GVariant* r = call_item("org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)", err);
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // The string belongs to v, so it is copied before v is released.
  std::string path = g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return path;
}

struct Entry {
  int id;
  std::string type, label, shortcut;
  bool enabled;
  std::string toggle = "none";  // "<toggle-type>:<toggle-state>" when the entry has a check mark
};

// Reads the entries directly below the menu's root; those inside submenus are not visited. The map
// is keyed by id, so callers go through entries in id order, whatever their order in the menu. An
// empty map can also mean failure, so callers look at err too.
std::map<int, Entry> layout(std::string* err) {
  std::map<int, Entry> out;
  std::string path = menu_path(err);
  if (path.empty()) return out;
  // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for all
  // properties.
  GVariant* r = call_item("com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", err, path);
  if (!r) return out;
  // Child 0 of the reply is the layout's revision and child 1 the root item, itself made of id,
  // properties and children.
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child comes wrapped in a variant, which has to be opened before its fields can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // A dbusmenu item leaves out properties that have their default value, so the entry starts
    // from those defaults: a standard, enabled item with no label.
    Entry e{id, "standard", "", "", true};
    const gchar* s = nullptr;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    // Stays -1 when the item has a toggle type but sends no state. A ticked check mark gives
    // "checkmark:1", an unticked one "checkmark:0".
    gint32 toggle_state = -1;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) {
      (void)g_variant_lookup(props, "toggle-state", "i", &toggle_state);
      e.toggle = std::string(s) + ":" + std::to_string(toggle_state);
    }
    // A shortcut is a list of key combinations, each a list of key names, and is printed in
    // GVariant text form, such as [['Control', 'q']].
    if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      gchar* text = g_variant_print(sc, FALSE);
      e.shortcut = text;
      g_free(text);
      g_variant_unref(sc);
    }
    out[id] = e;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// Runs one command. Output of several lines closes with a "done" line, and a failure gives a
// single error line, so the reader can tell when an answer is complete.
void run(const std::string& line) {
  std::string err;
  if (line == "props") {
    GVariant* r = call_item("org.freedesktop.DBus.Properties", "GetAll",
                            g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", &err);
    if (!r) return say("props error " + err);
    GVariant* all = g_variant_get_child_value(r, 0);
    GVariantIter it;
    g_variant_iter_init(&it, all);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, but each value is a new reference and is released
    // at the end of the round.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      std::string shown;
      if (std::string(key) == "IconPixmap") {
        // Only the sizes and the byte counts: "44x44:7744".
        GVariantIter pi;
        g_variant_iter_init(&pi, value);
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        // Pixels take 4 bytes each, so a full 44x44 icon counts 44 × 44 × 4 = 7744. Every size is
        // followed by a space.
        while (g_variant_iter_next(&pi, "(ii@ay)", &w, &h, &bytes)) {
          shown +=
              std::to_string(w) + "x" + std::to_string(h) + ":" + std::to_string(g_variant_n_children(bytes)) + " ";
          g_variant_unref(bytes);
        }
      } else {
        // Text form without type annotations; strings keep their quotes, as in 'Active'.
        gchar* text = g_variant_print(value, FALSE);
        shown = text;
        g_free(text);
      }
      say(std::string("prop ") + key + " " + shown);
      g_variant_unref(value);
    }
    g_variant_unref(all);
    g_variant_unref(r);
    return say("props done");
  }
  if (line == "layout") {
    auto entries = layout(&err);
    // Tells a failed read from a menu that has no entries, as both give an empty map.
    if (!err.empty()) return say("layout error " + err);
    for (const auto& [id, e] : entries)
      say("item " + std::to_string(id) + " " + e.type + " enabled=" + (e.enabled ? "true" : "false") +
          " shortcut=" + (e.shortcut.empty() ? "none" : e.shortcut) + " toggle=" + e.toggle + " label=" + e.label);
    return say("layout done");
  }
  if (line == "activate") {
    // The two numbers are the screen position that Activate takes as a hint.
    GVariant* r = call_item("org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10), nullptr, &err);
    if (!r) return say("activate error " + err);
    g_variant_unref(r);
    return say("activate ok");
  }
  // The label is everything after the six characters of "click ", so it may contain spaces: "click
  // Open Folder" looks for "Open Folder".
  if (line.rfind("click ", 0) == 0) {
    const std::string label = line.substr(6);
    // The menu is read afresh for each click, so the id sent is a current one. The label must
    // match exactly, and among equal labels the lowest id is clicked.
    auto entries = layout(&err);
    for (const auto& [id, e] : entries) {
      if (e.label != label) continue;
      std::string path = menu_path(&err);
      GVariant* r = call_item("com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, &err, path);
      if (!r) return say("click error " + err);
      g_variant_unref(r);
      return say("click ok " + label);
    }
    // err is empty when the menu was read but has no such label; otherwise it holds the reason the
    // read failed.
    return say("click error no entry " + label + " " + err);
  }
  say("unknown " + line);
}

// A read may bring part of a line or several at once. After "props\nlay", props runs and "lay"
// waits in g_pending until "out\n" arrives.
gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer) {
  char buf[4096];
  ssize_t n = ::read(g_io_channel_unix_get_fd(ch), buf, sizeof buf);
  if (n <= 0) {
    // Once the writer has closed its end, data still in the pipe is read first, and the watch ends
    // when nothing is left.
    if (cond & G_IO_HUP) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }
  g_pending.append(buf, std::size_t(n));
  for (std::size_t nl; (nl = g_pending.find('\n')) != std::string::npos;) {
    std::string line = g_pending.substr(0, nl);
    g_pending.erase(0, nl + 1);
    if (!line.empty()) run(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The object is registered before the name is requested, so a client that sees the name appear
// finds the watcher already answering.
int main() {
  GError* err = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    std::fprintf(stderr, "no session bus: %s\n", err ? err->message : "?");
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  // Without flags, a name that another process owns is not taken over, and "watcher name lost" is
  // printed. Both callbacks are delivered by the main loop, so nothing is printed before it runs.
  g_bus_own_name_on_connection(
      g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("watcher ready"); },
      [](GDBusConnection*, const gchar*, gpointer) { say("watcher name lost"); }, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing here quits the loop; the process runs until it is killed, or until the session bus
  // closes, when GLib ends it.
  g_main_loop_run(loop);
  return 0;
}
