// Desktop services behind AppHandle: clipboard images, notifications, file dialogs.
#include <gtk/gtk.h>

#include <future>
#include <mutex>

#include "core/log.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/notification.h"
#include "platform/linux/shell.h"

namespace qv::gtk {

namespace {

RgbaImage8 rgba_from_pixbuf(GdkPixbuf* pb) {
  RgbaImage8 img;
  img.width = std::uint32_t(gdk_pixbuf_get_width(pb));
  img.height = std::uint32_t(gdk_pixbuf_get_height(pb));
  int channels = gdk_pixbuf_get_n_channels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  img.pixels.resize(std::size_t(img.width) * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const guchar* row = src + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t* d = &img.pixels[(std::size_t(y) * img.width + x) * 4];
      const guchar* s = row + std::size_t(x) * channels;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = alpha ? s[3] : 255;
    }
  }
  return img;
}

}  // namespace

Result<RgbaImage8> Shell::clipboard_read_image() {
  return run_on_main_sync<Result<RgbaImage8>>([]() -> Result<RgbaImage8> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GdkPixbuf* pb = gtk_clipboard_wait_for_image(cb);
    if (!pb) return make_error("The clipboard contents were not available in the requested format");
    RgbaImage8 img = rgba_from_pixbuf(pb);
    g_object_unref(pb);
    return img;
  });
}

Status Shell::clipboard_write_image(const RgbaImage8& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return make_error("Invalid image for the clipboard");
  auto copy = std::make_shared<RgbaImage8>(image);
  return run_on_main_sync<Status>([copy]() -> Status {
    GBytes* bytes = g_bytes_new(copy->pixels.data(), copy->pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(copy->width), int(copy->height),
                                              int(copy->width * 4));
    g_bytes_unref(bytes);
    if (!pb) return make_error("Invalid image for the clipboard");
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(cb, pb);
    // Leaves the image with a clipboard manager, when there is one, so it outlives us.
    gtk_clipboard_store(cb);
    g_object_unref(pb);
    return {};
  });
}

Status Shell::notify(const std::string& title, const std::string& body) {
  return show_desktop_notification(context_.config.product_name, title, body);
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
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        std::string lower, upper;
        for (char c : ext) {
          lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
          upper.push_back(char(std::toupper(static_cast<unsigned char>(c))));
        }
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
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
