#pragma once
// A private D-Bus daemon for one test, and stand-in services on it, each
// served by a thread of its own. No service is ever started by activation.
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "unit/support/temp_dir.h"

namespace qv::testing {

class PrivateBus {
 public:
  PrivateBus();  // starts dbus-daemon; ok() tells whether it runs
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  std::string address_;
};

// One object with one interface on a bus, under a well-known name.
class BusService {
 public:
  // Answers a method call; runs on the service's thread.
  using Handler = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* call)>;
  BusService(const std::string& address, const std::string& name, const std::string& path,
             const std::string& introspection_xml, Handler handler);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  // The name is owned and calls are served.
  bool ready() const { return ready_; }

 private:
  void run(std::string address, std::string name, std::string path, std::string xml);
  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// Waits up to `seconds` for `done`, polling; answers its last value.
bool eventually(const std::function<bool()>& done, int seconds = 10);

}  // namespace qv::testing
