// The desktop shell's entry when the program loads it as a library of its own, which
// only the desktop mode does: the tool server starts without GTK and WebKitGTK.
#include "platform/linux/desktop_app.h"

extern "C" __attribute__((visibility("default"))) int qv_desktop_main(int argc, char** argv) {
  return qv::run_desktop_app(argc, argv);
}
