#include "commands/clipboard/clipboard_settings.h"

#include <mutex>

#include "command_arg_readers.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/user_file.h"
#include "engine/compression_options.h"

namespace qv {

namespace {

// Held for each write of the file together with the apply that follows it, and
// for each apply on its own. The main thread only ever tries it: the holder may
// be waiting for the main thread to change the key grab.
std::mutex& apply_lock() {
  static std::mutex mu;
  return mu;
}

void apply_locked(AppHandle& app) {
  const bool on = clipboard_shortcut_wanted(load_clipboard_settings());
  (void)app.unregister_shortcuts();
  if (on) (void)app.register_shortcut(CLIPBOARD_SHORTCUT);
}

}  // namespace

std::filesystem::path clipboard_settings_path() { return home_dir_or_dot() / ".quorvane-clipboard.json"; }

json default_clipboard_settings() {
  json d = json::object();
  d["autoWriteback"] = true;
  d["globalShortcutEnabled"] = false;
  d["globalShortcutKey"] = "CommandOrControl+Alt+C";
  d["notifyOnCompress"] = true;
  d["outputFormat"] = "original";
  d["quality"] = kDefaultQuality;
  return d;
}

json load_clipboard_settings() {
  auto text = read_file_bytes(clipboard_settings_path());
  if (!text || !is_valid_utf8(*text)) return default_clipboard_settings();
  // A byte-order mark is not JSON white space (the parser would skip it).
  if (text->starts_with("\xEF\xBB\xBF")) return default_clipboard_settings();
  auto value = parse_json(*text);
  if (!value) return default_clipboard_settings();
  return std::move(*value);
}

bool clipboard_shortcut_wanted(const json& settings) {
  const json* v = find_key(settings, {"globalShortcutEnabled"});
  if (!v) v = find_key(settings, {"globalShortcut"});
  return v && v->is_boolean() && v->get<bool>();
}

void apply_clipboard_shortcut(AppHandle& app) {
  std::lock_guard<std::mutex> lock(apply_lock());
  apply_locked(app);
}

void apply_clipboard_shortcut_without_waiting(AppHandle& app) {
  std::unique_lock<std::mutex> lock(apply_lock(), std::try_to_lock);
  if (lock.owns_lock()) {
    apply_locked(app);
    return;
  }
  AppHandle* a = &app;  // the shell lives as long as the process
  Runtime::global().spawn_blocking([a] { apply_clipboard_shortcut(*a); });
}

namespace cmd {

CommandOutcome get_clipboard_settings(const CommandRequest&) { return load_clipboard_settings(); }

CommandOutcome update_clipboard_settings(const CommandRequest& req) {
  const json& settings = cmd_args::UpdateClipboardSettings::from(req).settings;
  std::lock_guard<std::mutex> lock(apply_lock());
  // A failed write keeps the old file; the shortcut then follows that one.
  log_failure(UserFile(clipboard_settings_path()).write(settings.dump(-1, ' ', false, json::error_handler_t::replace)),
              "Failed to save the clipboard settings");
  if (req.app) apply_locked(*req.app);
  return json(true);
}

CommandOutcome check_clipboard_contents(const CommandRequest& req) {
  bool has_image = false;
  if (req.app) has_image = req.app->clipboard_read_image().ok();
  ordered_json out;
  out["hasImage"] = has_image;
  out["hasFiles"] = false;
  out["filePaths"] = ordered_json::array();
  return out;
}

}  // namespace cmd

}  // namespace qv
