// Desktop services behind AppHandle: clipboard images, notifications, file dialogs.
#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <mutex>

#include "core/fs.h"
#include "core/log.h"
#include "engine/codecs/codecs.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/notification.h"
#include "platform/linux/shell.h"

namespace qv::gtk {

namespace {

// The image types asked of the clipboard's owner, best first; our decoders read each.
const char* const kClipboardImageTypes[] = {"image/png",   "image/webp", "image/jpeg", "image/bmp",
                                            "image/x-bmp", "image/tiff", "image/gif"};

// Main thread: the bytes of the best image type the owner offers (GTK runs the
// selection transfer, large ones included, in a nested loop).
Result<std::string> fetch_clipboard_image_bytes() {
  QV_ASSERT_MAIN_THREAD();
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(cb, &targets, &count)) return make_error("The clipboard is empty");
  GdkAtom chosen = GDK_NONE;
  for (const char* type : kClipboardImageTypes) {
    const GdkAtom want = gdk_atom_intern_static_string(type);
    for (gint i = 0; i < count; ++i)
      if (targets[i] == want) chosen = want;
    if (chosen != GDK_NONE) break;
  }
  g_free(targets);
  if (chosen == GDK_NONE) return make_error("The clipboard holds no image");
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(cb, chosen);
  if (!data) return make_error("The clipboard image could not be read");
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  Result<std::string> out = make_error("The clipboard image could not be read");
  if (bytes && length > 0) out = std::string(reinterpret_cast<const char*>(bytes), std::size_t(length));
  gtk_selection_data_free(data);
  return out;
}

}  // namespace

std::string extension_glob(std::string_view extension) {
  std::string glob = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      glob += '[';
      glob += char(std::tolower(u));
      glob += char(std::toupper(u));
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      glob += '\\';
      glob += c;
    } else {
      glob += c;
    }
  }
  return glob;
}

GtkFileFilter* new_file_filter(const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, extension_glob(ext).c_str());
  return f;
}

Result<RgbaImage8> Shell::clipboard_read_image() {
  auto bytes = run_on_main_sync<Result<std::string>>(fetch_clipboard_image_bytes);
  if (!bytes) return bytes.failure();
  // Decoded on the calling thread; the size is checked before any pixel is allocated.
  auto header = read_image_header(*bytes);
  if (!header) return header.failure();
  if (std::uint64_t{header->width} * header->height * 4 > kDecodeBudgetBytes) return clipboard_image_too_large_error();
  auto decoded = decode_image(*bytes);
  if (!decoded) return decoded.failure();
  RgbaImage8 img;
  img.width = decoded->width;
  img.height = decoded->height;
  const DecodedImage rgba = decoded->color == ColorType::RGBA8 ? DecodedImage{} : to_rgba8(*decoded);
  const PixelBuffer& px = decoded->color == ColorType::RGBA8 ? decoded->data : rgba.data;
  img.pixels.assign(px.begin(), px.end());
  return img;
}

Status Shell::clipboard_write_image(RgbaImage8 image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return make_error("Invalid image for the clipboard");
  // Owned by the pixbuf from here on.
  auto* pixels = new std::vector<std::uint8_t>(std::move(image.pixels));
  GBytes* bytes = g_bytes_new_with_free_func(
      pixels->data(), pixels->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
  const int w = int(image.width), h = int(image.height);
  return run_on_main_sync<Status>([bytes, w, h]() -> Status {
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
    g_bytes_unref(bytes);
    if (!pb) return make_error("Invalid image for the clipboard");
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(cb, pb);
    g_object_unref(pb);
    // We own the selection now. When the main loop ends GTK hands what can be
    // stored to a clipboard manager, if one runs; PNG alone keeps that short.
    GtkTargetEntry png = {const_cast<gchar*>("image/png"), 0, 0};
    gtk_clipboard_set_can_store(cb, &png, 1);
    return {};
  });
}

// Never waits for the server: a watcher's engine thread calls these once per file.
Status Shell::notify(const std::string& title, const std::string& body) {
  notifier_.post(context_.config.product_name, std::string(), title, body);
  return {};
}

Status Shell::notify_replacing(const std::string& notification_id, const std::string& title, const std::string& body) {
  notifier_.post(context_.config.product_name, notification_id, title, body);
  return {};
}

std::vector<std::string> Shell::run_dialog(const DialogRequest& request) {
  if (on_main_thread()) {
    log_line("file dialog asked for on the main thread; refused");
    return {};
  }
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = done->get_future();
  auto self = shared_from_this();
  run_on_main([self, request, done] {
    bool folders = request.kind != DialogRequest::Kind::OpenFiles;
    GtkWindow* parent = nullptr;
    if (auto w = std::dynamic_pointer_cast<WebWindow>(self->window("main"))) parent = w->gtk_window();
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        request.title.c_str(), parent, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    bool multiple = request.kind == DialogRequest::Kind::PickFolder ? false : request.multiple;
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Opened on a folder, not on "Recent": there the location entry (Ctrl+L) takes the focus without
    // being shown, so a typed path went nowhere and each key reached an unrealized widget.
    const std::string start = home_dir_or_dot().string();
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    for (const auto& f : request.filters) gtk_file_chooser_add_filter(chooser, new_file_filter(f));
    struct Pending {
      std::shared_ptr<std::promise<std::vector<std::string>>> done;
    };
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          if (!p->done) return;
          std::vector<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* it = files; it; it = it->next) {
              out.emplace_back(static_cast<char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(files);
          }
          p->done->set_value(std::move(out));
          p->done.reset();
          g_object_unref(d);
        }),
        new Pending{done}, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });
  return fut.get();
}

}  // namespace qv::gtk
