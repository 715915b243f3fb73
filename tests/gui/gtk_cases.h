#pragma once
// The main of a GTK test program: the cases run on a thread of their own while GTK's
// main loop runs on the main thread, as in the program itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "platform/linux/main_thread.h"

namespace qv::testing {

// 77 (skipped) without a display. `up` makes what the cases use once GTK is up; `down`
// drops it after the loop has ended.
inline int run_cases_beside_gtk(int* argc, char*** argv, const std::function<void()>& up,
                                const std::function<void()>& down) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(argc, argv)) {
    std::printf("skipping: cannot open the display\n");
    return 77;
  }
  qv::gtk::set_main_thread();
  up();
  int rc = 1;
  std::thread tests([&rc] {
    rc = RUN_ALL_TESTS();
    qv::gtk::run_on_main([] { gtk_main_quit(); });
  });
  gtk_main();
  tests.join();
  down();
  return rc;
}

}  // namespace qv::testing
