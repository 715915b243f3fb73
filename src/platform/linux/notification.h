#pragma once
// Desktop notifications through libnotify (the session bus's notification server).
#include <string>

#include "core/result.h"

namespace qv::gtk {

// One notification with this title and body and nothing else set. A server
// that reads markup in bodies gets the body escaped, so it shows as written.
Status show_desktop_notification(const std::string& app_name, const std::string& title, const std::string& body);

}  // namespace qv::gtk
