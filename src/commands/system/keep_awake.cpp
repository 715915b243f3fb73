/*
 * Keeps a descriptor from logind's Inhibit call open while the keep-awake flag is on, and closes
 * it when the flag goes off. A poke counts the request and wakes one worker thread, which rereads
 * the flag itself, so a burst of changes ends in the last state. Waiters compare two request
 * counters guarded by one mutex, which is released during the slow D-Bus work. The flag must be
 * set before the poke, or the worker may follow the old value.
 */
#include "commands/system/keep_awake.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "commands/system/insomnia.h"
#include "core/loaded_library.h"
#include "core/log.h"

namespace qv {

namespace {

// Milliseconds to wait for logind's reply to Inhibit before the call fails with an error.
constexpr int kCallTimeoutMs = 5000;

// GIO (and GLib below it) is opened when keep-awake is first switched on, not at start.
struct GioApi {
  decltype(&::g_dbus_address_get_for_bus_sync) address_for_bus;
  decltype(&::g_dbus_connection_new_for_address_sync) connection_new;
  decltype(&::g_dbus_connection_call_with_unix_fd_list_sync) call_with_fds;
  decltype(&::g_dbus_connection_close_sync) connection_close;
  decltype(&::g_unix_fd_list_get) fd_list_get;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_free) free;
};

// Filled once, by a thread-safe static initialiser: all functions or null. A library or function
// that was missing is not looked for again in this process.
const GioApi* gio_api() {
  static const GioApi* const api = []() -> const GioApi* {
    void* lib = open_library("libgio-2.0.so.0");
    static GioApi a{};
    if (!lib || !find_function(lib, "g_dbus_address_get_for_bus_sync", a.address_for_bus) ||
        !find_function(lib, "g_dbus_connection_new_for_address_sync", a.connection_new) ||
        !find_function(lib, "g_dbus_connection_call_with_unix_fd_list_sync", a.call_with_fds) ||
        !find_function(lib, "g_dbus_connection_close_sync", a.connection_close) ||
        !find_function(lib, "g_unix_fd_list_get", a.fd_list_get) ||
        !find_function(lib, "g_variant_new", a.variant_new) || !find_function(lib, "g_variant_get", a.variant_get) ||
        !find_function(lib, "g_variant_unref", a.variant_unref) ||
        !find_function(lib, "g_object_unref", a.object_unref) || !find_function(lib, "g_error_free", a.error_free) ||
        !find_function(lib, "g_free", a.free))
      return nullptr;
    return &a;
  }();
  return api;
}

// Takes ownership of `err`: its message is copied before it is freed.
std::string take_error(const GioApi& gio, GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) gio.error_free(err);
  return text;
}

// logind's Inhibit: the descriptor that holds the lock, or none with the reason.
int inhibit(std::string& why) {
  const GioApi* api = gio_api();
  if (!api) {
    why = "GIO cannot be loaded";
    return -1;
  }
  const GioApi& gio = *api;
  GError* err = nullptr;
  gchar* address = gio.address_for_bus(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!address) {
    why = take_error(gio, err);
    return -1;
  }
  // A connection of our own: the inhibitor lives in the descriptor, not in the connection.
  GDBusConnection* bus =
      gio.connection_new(address,
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &err);
  gio.free(address);
  if (!bus) {
    why = take_error(gio, err);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = gio.call_with_fds(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      gio.variant_new("(ssss)", "sleep:idle", "Quorvane", "Keep-awake mode is on", "block"),
      reinterpret_cast<const GVariantType*>("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &err);
  int fd = -1;
  if (!reply) {
    why = take_error(gio, err);
  } else {
    // The reply holds only an index into the list that came beside it. g_unix_fd_list_get
    // duplicates that entry, so our descriptor stays open after the list is released.
    gint32 index = -1;
    gio.variant_get(reply, "(h)", &index);
    fd = fds ? gio.fd_list_get(fds, index, &err) : -1;
    if (fd < 0) why = fds ? take_error(gio, err) : "logind sent no descriptor";
    gio.variant_unref(reply);
  }
  if (fds) gio.object_unref(fds);
  gio.connection_close(bus, nullptr, nullptr);
  gio.object_unref(bus);
  // Not handed to children, nor to the program started again by a restart.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

class KeepAwake {
 public:
  // The worker is joined before fd_ is closed, so a call to logind under way is waited for first.
  ~KeepAwake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Does not wait for the worker. The thread is started under the lock, so two first callers
  // cannot start two.
  void poke() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = true;
      ++asked_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
  }

  // With asked_ at 3 the target is 3, and a later poke raising it to 4 does not prolong the wait.
  // A refused request counts as followed too, so true does not say that sleep is blocked.
  bool settle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::uint64_t target = asked_;
    return cv_.wait_for(lock, limit, [&] { return followed_ >= target || stop_; });
  }

  bool blocks_sleep() const { return held_.load(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      pending_ = false;
      // Taken before follow() reads the flag. A poke during follow() gets a higher count and sets
      // pending_ again, so its waiter is not released by a pass that may have read the old flag.
      const std::uint64_t asked = asked_;
      lock.unlock();
      follow();
      lock.lock();
      followed_ = asked;
      cv_.notify_all();
    }
  }

  // Only this thread touches fd_ (and the destructor, after joining it).
  void follow() {
    // fd_ is compared with the flag, so a repeated request makes no second call. After a refusal
    // fd_ stays -1 and the next poke with the flag on tries again.
    const bool wanted = insomnia_flag().load();
    if (wanted && fd_ < 0) {
      std::string why;
      fd_ = inhibit(why);
      if (fd_ < 0) log_line("Keep-awake: logind gave no sleep inhibitor (" + why + "); only the switch is kept");
    } else if (!wanted && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    held_.store(fd_ >= 0);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::uint64_t asked_ = 0;     // changes asked for
  std::uint64_t followed_ = 0;  // of those, the ones the inhibitor has followed
  // Tells other threads whether fd_ is open, since they may not read fd_ itself.
  std::atomic<bool> held_{false};
  std::thread thread_;
  int fd_ = -1;
};

KeepAwake& keep_awake() {
  static KeepAwake instance;
  return instance;
}

}  // namespace

void keep_awake_follow_flag() { keep_awake().poke(); }

bool keep_awake_settle(std::chrono::milliseconds limit) { return keep_awake().settle(limit); }

bool keep_awake_blocks_sleep() { return keep_awake().blocks_sleep(); }

}  // namespace qv
