#include "commands/system/keep_awake.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "commands/system/insomnia.h"
#include "core/log.h"

namespace qv {

namespace {

constexpr int kCallTimeoutMs = 5000;

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// logind's Inhibit: the descriptor that holds the lock, or none with the reason.
int inhibit(std::string& why) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!address) {
    why = take_error(err);
    return -1;
  }
  // A connection of our own: the inhibitor lives in the descriptor, not in the connection.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!bus) {
    why = take_error(err);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Quorvane", "Keep-awake mode is on", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  int fd = -1;
  if (!reply) {
    why = take_error(err);
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fd < 0) why = fds ? take_error(err) : "logind sent no descriptor";
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // Not handed to children, nor to the program started again by a restart.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

class KeepAwake {
 public:
  ~KeepAwake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  void poke() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      pending_ = false;
      lock.unlock();
      follow();
      lock.lock();
    }
  }

  // Only this thread touches fd_ (and the destructor, after joining it).
  void follow() {
    const bool wanted = insomnia_flag().load();
    if (wanted && fd_ < 0) {
      std::string why;
      fd_ = inhibit(why);
      if (fd_ < 0) log_line("Keep-awake: logind gave no sleep inhibitor (" + why + "); only the switch is kept");
    } else if (!wanted && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
  int fd_ = -1;
};

KeepAwake& keep_awake() {
  static KeepAwake instance;
  return instance;
}

}  // namespace

void keep_awake_follow_flag() { keep_awake().poke(); }

}  // namespace qv
