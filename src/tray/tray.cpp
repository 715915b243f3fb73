/*
 * Describes the tray as plain data, hands it to the backend, and routes the events that come back
 * to the window, the drop zone, the clipboard flow or quitting. Menu ids are the only link between
 * the entry table, the event router and the insomnia check mark, so a renamed id must change in
 * all three. The callbacks hold plain pointers, so the app and the backend must outlive them.
 * Apart from that, a close request is decided from the tray host, running work and an answer kept
 * as JSON in the home folder.
 */
#include "tray/tray.h"

#include "commands/clipboard/clipboard_flow.h"
#include "commands/folder_watcher/watcher_lifecycle.h"
#include "commands/system/insomnia.h"
#include "commands/windows/dropzone.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/user_file.h"
#include "engine/codecs/png.h"
#include "tray/tray_icon_data.h"

namespace qv {

const std::vector<TrayMenuEntry>& tray_menu_entries() {
  using K = TrayMenuEntry::Kind;
  // The sixth value is checkable, which only the insomnia entry sets; its check mark is filled in
  // by build_tray.
  static const std::vector<TrayMenuEntry> entries = {
      {K::Item, "title", "⚡ Quorvane", false, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "clipboard", "📋 Compress Clipboard Image", true, ""},
      {K::Item, "files", "📁 Quick Compress File(s)...", true, ""},
      {K::Item, "folders", "📂 Quick Compress Folder...", true, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "insomnia", "☕ Insomnia Mode (Keep Awake)", true, "", true},
      {K::Separator, "", "", true, ""},
      {K::Item, "open", "🖥️ Open Quorvane", true, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "quit", "Quit Quorvane", true, "CmdOrControl+Q"},
  };
  return entries;
}

std::optional<RgbaImage8> decode_png_rgba(std::string_view bytes) {
  auto img = decode_png_rgba8(bytes, 4096);
  if (!img) return std::nullopt;
  return std::move(*img);
}

std::optional<RgbaImage8> choose_tray_icon(TrayBackend& backend, const std::vector<std::string_view>& candidates) {
  for (auto c : candidates)
    if (auto img = decode_png_rgba(c)) return img;
  return backend.default_window_icon();
}

Status build_tray(AppHandle& app, TrayBackend& backend) { return build_tray(app, backend, embedded_tray_icons()); }

Status build_tray(AppHandle& app, TrayBackend& backend, const std::vector<std::string_view>& icon_candidates) {
  TraySpec spec;
  spec.tooltip = kTrayTooltip;
  // The keep-awake item shows the switch as it is, whichever side (menu or page) flips it. Watched
  // before the flag is read, so a change while the tray is built is not missed.
  TrayBackend* b = &backend;
  // A flip during the build can reach set_checked before build has run, so a backend has to bear
  // that call.
  watch_insomnia([b](bool on) { b->set_checked("insomnia", on); });
  spec.menu = tray_menu_entries();
  // Only this copy takes the current flag; the shared table is const and stays unchecked.
  for (auto& e : spec.menu)
    if (e.id == "insomnia") e.checked = insomnia_flag().load();
  spec.menu_on_left_click = false;
  AppHandle* a = &app;
  spec.on_icon_event = [a](const TrayIconEvent& e) { on_tray_icon_event(*a, e); };
  spec.on_menu_event = [a](const std::string& id) { on_tray_menu_event(*a, id); };
  spec.icon = choose_tray_icon(backend, icon_candidates);
  return backend.build(spec);
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // Acting on the release alone makes a click reported as Down and then Up toggle once; acting on
  // both would undo the first toggle.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayButton::Left &&
      event.state == TrayButtonState::Up)
    (void)toggle_dropzone_from_tray(app);
}

// An id without a branch, such as that of the disabled title, does nothing.
void on_tray_menu_event(AppHandle& app, const std::string& id) {
  if (id == "open" || id == "files" || id == "folders") {
    focus_main_window(app);
  } else if (id == "quit") {
    app.quit(0);
  } else if (id == "insomnia") {
    (void)flip_insomnia();
  } else if (id == "clipboard") {
    // The task can run after this handler has returned, so it carries a pointer to the app.
    AppHandle* a = &app;
    // The flow waits on the clipboard and encodes: it belongs on the blocking pool.
    Runtime::global().spawn_blocking([a] { tray_clipboard_task(*a); });
  }
}

void on_main_window_closed(AppHandle& app, TrayBackend& backend) {
  if (!backend.shown_by_a_host()) app.quit(0);
}

MainCloseAction main_close_action(bool tray_host_shows_icon, bool background_work, RememberedCloseChoice remembered) {
  // With a tray host, even a remembered Quit gives Close; without one, the same answer gives Quit
  // while work runs and Close when none does.
  if (tray_host_shows_icon || !background_work) return MainCloseAction::Close;
  switch (remembered) {
    case RememberedCloseChoice::KeepInBackground: return MainCloseAction::KeepInBackground;
    case RememberedCloseChoice::Quit: return MainCloseAction::Quit;
    case RememberedCloseChoice::None: break;
  }
  return MainCloseAction::Ask;
}

bool background_work_running() { return DROPZONE_VISIBLE.load() || !running_watcher_ids().empty(); }

namespace {
constexpr const char* kCloseChoiceFile = ".quorvane-close-choice.json";
constexpr const char* kCloseChoiceKey = "whenWorkRunsInBackground";
}  // namespace

// A failed read, broken JSON, a missing key and an unknown word all give None, so a damaged file
// brings the question back instead of an unasked quit.
RememberedCloseChoice load_close_choice() {
  auto text = UserFile::in_home(kCloseChoiceFile).read();
  if (!text) return RememberedCloseChoice::None;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return RememberedCloseChoice::None;
  auto it = doc->find(kCloseChoiceKey);
  if (it == doc->end() || !it->is_string()) return RememberedCloseChoice::None;
  if (*it == "keep") return RememberedCloseChoice::KeepInBackground;
  if (*it == "quit") return RememberedCloseChoice::Quit;
  return RememberedCloseChoice::None;
}

// None reports success without writing, so it does not erase an answer stored earlier.
Status save_close_choice(RememberedCloseChoice choice) {
  if (choice == RememberedCloseChoice::None) return {};
  // With None handled above, two choices remain; their words must match those load_close_choice
  // compares, or the answer would be read back as None.
  const json doc{{kCloseChoiceKey, choice == RememberedCloseChoice::KeepInBackground ? "keep" : "quit"}};
  return UserFile::in_home(kCloseChoiceFile).write(doc.dump(2));
}

void focus_main_window(AppHandle& app) { raise_main_window(app); }

void tray_clipboard_task(AppHandle& app) { compress_clipboard_and_notify(app); }

}  // namespace qv
