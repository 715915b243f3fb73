#include "platform/linux/main_thread.h"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"

namespace qv::gtk {

namespace {
std::thread::id g_main_id;

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // Not its text: a task's exception may quote what it was parsing.
    log_line("A task on the main thread failed (an exception was thrown)");
  }
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void set_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void assert_main_thread(const char* where) {
  if (g_main_id == std::thread::id() || on_main_thread()) return;
  log_line(std::string("called off the main thread: ") + where);
  std::abort();
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // An idle source of default priority keeps the order of calls.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_once, new std::function<void()>(std::move(fn)), destroy_fn);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

}  // namespace qv::gtk
