#include "platform/linux/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/windows/main_window.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/work_files.h"
#include "engine/output/delivery.h"
#include "platform/linux/close_prompt.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/shell.h"
#include "platform/linux/tray_gtk.h"
#include "startup/app_config.h"
#include "startup/single_instance.h"
#include "startup/startup.h"
#include "tray/tray.h"

namespace qv {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  log_line(text);
  std::abort();
}

// Builds the application context on a thread of its own with an 8 MiB stack.
AppContext context_builder_thread() {
  struct Job {
    AppContext ctx;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK) != 0 || pthread_create(
                                                                         &thread, &attr,
                                                                         [](void* p) -> void* {
                                                                           static_cast<Job*>(p)->ctx =
                                                                               build_app_context();
                                                                           return nullptr;
                                                                         },
                                                                         &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(job.ctx);
}

// The tray icon lives as long as the process.
GtkTrayBackend& tray_backend() {
  static GtkTrayBackend backend;
  return backend;
}

// SIGTERM, SIGINT and SIGHUP end the program the way Quit does.
gboolean on_stop_signal(gpointer data) {
  static_cast<gtk::Shell*>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

gboolean run_setup(gpointer data) {
  auto* shell = static_cast<std::shared_ptr<gtk::Shell>*>(data);
  startup_steps().build_tray = [](AppHandle& app) { return build_tray(app, tray_backend()); };
  setup_app(*shell);
#ifdef QV_TEST_HOOKS
  if ((*shell)->test_hooks()) {
    start_tray_test_hook(**shell, tray_backend());
    if (const char* accel = std::getenv("QUORVANE_TEST_SHORTCUT")) {
      auto st = (*shell)->register_shortcut(accel);
      log_line(st ? std::string("test hook: shortcut registered") : "test hook: shortcut failed: " + st.error());
    }
  }
#endif
  return G_SOURCE_REMOVE;
}

// One program per user and home folder: a later start hands its arguments over to the one that
// runs, which brings its main window forward, and ends here. None when this start goes on.
std::optional<int> hand_over_to_running(const std::vector<std::string>& args, std::unique_ptr<InstanceServer>& server) {
  auto paths = instance_paths(home_dir_or_dot());
  if (!paths) {
    log_line("A second start of the program cannot be told from the first: " + paths.error());
    return std::nullopt;
  }
  InstanceClaim claim = claim_instance(*paths, args);
  switch (claim.outcome) {
    case InstanceClaim::Outcome::HandedOver: return 0;
    case InstanceClaim::Outcome::Unanswered: log_line(claim.error); return 1;
    case InstanceClaim::Outcome::Running: break;
  }
  if (!claim.error.empty()) log_line(claim.error);
  server = std::move(claim.server);
  return std::nullopt;
}

}  // namespace

int run_desktop_app(int argc, char** argv) {
  // A restart starts the same file with the same arguments; an update may have replaced it by then.
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<InstanceServer> instance;
  if (auto code = hand_over_to_running(args, instance)) return *code;
  // Window placement, keep-above and key grabs need the X11 backend.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    // Not an internal fault: a plain failure exit, no core dump.
    log_line("running the application failed: cannot open the display");
    std::fflush(stderr);
    ::_exit(1);
  }
  gtk::set_main_thread();

  AppContext ctx = context_builder_thread();
  auto shell = std::make_shared<gtk::Shell>(std::move(ctx));
  // What a killed run left in the output folders goes, and the watchers are armed before the
  // windows and the page are built.
  start_work_file_upkeep();
  restore_watchers_early(shell);
  // From here a stop signal waits for the loop and then shuts down like Quit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, shell.get());
  gtk::Shell* raw = shell.get();
  shell->set_window_closed_hook([raw](const std::string& label) {
    if (label == kMainWindowLabel) on_main_window_closed(*raw, tray_backend());
  });
  shell->set_close_request_hook([raw](const std::string& label, GtkWindow* window) {
    return label == kMainWindowLabel &&
           gtk::handle_main_window_close_request(*raw, window, tray_backend().shown_by_a_host());
  });
  shell->build();
  // A later start brings the main window forward; while the program ends it waits for the lock.
  if (instance)
    instance->serve([raw](const std::vector<std::string>&) {
      if (deliveries_stopped()) return false;
      raise_main_window(*raw);
      return true;
    });

  // The set-up hook runs once the loop is ready and the windows exist.
  auto* hold = new std::shared_ptr<gtk::Shell>(shell);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_setup, hold,
                  [](gpointer p) { delete static_cast<std::shared_ptr<gtk::Shell>*>(p); });
  gtk_main();

  // Quit: a bounded shutdown that also ends a running FFmpeg child.
  if (instance) instance->close();
  int code = shell->exit_code();
  bounded_shutdown(std::chrono::milliseconds(2000));
  remove_private_temp_dir();  // _exit skips the handlers that would
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell->restart_requested() && !exe.empty()) {
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    ::execv(exe.c_str(), exec_args.data());
    log_line("The program could not be started again: " + os_error_text(errno));
  }
  ::_exit(code);
}

}  // namespace qv
