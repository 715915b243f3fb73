#include "tray/tray.h"

#include <png.h>

#include "commands/clipboard/clipboard_flow.h"
#include "commands/windows/dropzone.h"
#include "commands/system/insomnia.h"
#include "core/runtime.h"
#include "tray/tray_icon_data.h"

namespace qv {

const std::vector<TrayMenuEntry>& tray_menu_entries() {
  using K = TrayMenuEntry::Kind;
  static const std::vector<TrayMenuEntry> entries = {
      {K::Item, "title", "⚡ Quorvane", false, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "clipboard", "📋 Compress Clipboard Image", true, ""},
      {K::Item, "files", "📁 Quick Compress File(s)...", true, ""},
      {K::Item, "folders", "📂 Quick Compress Folder...", true, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "insomnia", "☕ Insomnia Mode (Keep Awake)", true, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "open", "🖥️ Open Quorvane", true, ""},
      {K::Separator, "", "", true, ""},
      {K::Item, "quit", "Quit Quorvane", true, "CmdOrControl+Q"},
  };
  return entries;
}

std::optional<RgbaImage8> decode_png_rgba(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  RgbaImage8 out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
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
  spec.menu = tray_menu_entries();
  spec.menu_on_left_click = false;
  AppHandle* a = &app;
  spec.on_icon_event = [a](const TrayIconEvent& e) { on_tray_icon_event(*a, e); };
  spec.on_menu_event = [a](const std::string& id) { on_tray_menu_event(*a, id); };
  spec.icon = choose_tray_icon(backend, icon_candidates);
  return backend.build(spec);
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayButton::Left &&
      event.state == TrayButtonState::Up)
    (void)toggle_dropzone_from_tray(app);
}

void on_tray_menu_event(AppHandle& app, const std::string& id) {
  if (id == "open" || id == "files" || id == "folders") {
    focus_main_window(app);
  } else if (id == "quit") {
    app.quit(0);
  } else if (id == "insomnia") {
    (void)flip_insomnia();
  } else if (id == "clipboard") {
    AppHandle* a = &app;
    // The flow waits on the clipboard and encodes: it belongs on the blocking pool.
    Runtime::global().spawn_blocking([a] { tray_clipboard_task(*a); });
  }
}

void focus_main_window(AppHandle& app) { raise_main_window(app); }

void tray_clipboard_task(AppHandle& app) { compress_clipboard_and_notify(app); }

}  // namespace qv
