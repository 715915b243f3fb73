#pragma once
// Desktop notifications through libnotify (the session bus's notification server).
// libnotify and the D-Bus proxy it shares are not thread-safe: every call into it
// is made on the main loop, in the order the notifications were posted.
#include <memory>
#include <string>

#include "core/result.h"

namespace qv::gtk {

// One sender of notifications: what it has shown, kept and logged belongs to it
// (the desktop shell holds the program's one).
class DesktopNotifier {
 public:
  DesktopNotifier();
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues one notification with this title and body and returns at once; the
  // main loop shows it. A non-empty `replace_id` names a notification that is kept:
  // posting under the same id again updates that one instead of adding another,
  // and posts that pile up before the loop gets to them show only the last.
  // A failure to show is logged once in this notifier's life.
  void post(const std::string& app_name, const std::string& replace_id, const std::string& title,
            const std::string& body);

  // From now on nothing is shown: what is queued for the main loop is dropped, and so is every
  // later post (the program is ending; a show is a D-Bus round trip on the main loop).
  void close();

  // Main thread: shows one notification now and answers whether the server took it.
  // A server that reads markup in bodies gets the body escaped, so it shows as written.
  Status show(const std::string& app_name, const std::string& title, const std::string& body);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the shows still queued on the main loop
};

}  // namespace qv::gtk
