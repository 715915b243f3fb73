#include "platform/linux/desktop_app.h"

#include <gtk/gtk.h>

namespace qv {
int run_desktop_app(int argc, char** argv) {
  // Window placement, keep-above and key grabs need the X11 backend.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return 1;
  return 0;
}
}  // namespace qv
