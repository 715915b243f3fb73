#pragma once
// Everything that touches GTK or WebKit runs on the main thread; other threads
// hand their work over through these.
#include <functional>
#include <future>
#include <memory>

namespace qv::gtk {

// Marks the calling thread as the GTK main thread (call once, before the loop).
void set_main_thread();
bool on_main_thread();

// Logs `where` and aborts when a main thread has been named and this is another one.
void assert_main_thread(const char* where);

// The test build checks that what touches a window, the web view or libnotify runs
// on the main thread: a stray call from a worker otherwise crashes only under load.
#ifdef QV_TEST_HOOKS
#define QV_ASSERT_MAIN_THREAD() ::qv::gtk::assert_main_thread(__func__)
#else
#define QV_ASSERT_MAIN_THREAD() ((void)0)
#endif

// Queues `fn` on the main loop (in call order); runs it at once on the main thread.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its answer.
template <class T>
T run_on_main_sync(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  run_on_main([fn = std::move(fn), done] {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    } catch (...) { done->set_exception(std::current_exception()); }
  });
  return fut.get();
}

}  // namespace qv::gtk
