#pragma once
// Opening a web page in the user's browser: a full http(s) address as given, or
// a page of the account service's site by its path. Opened through the
// desktop's default handler (GIO), never a shell.
#include <optional>
#include <string>

#include "commands/command.h"

namespace qv {

// The address `url` leads to: itself when it begins with "http://" or "https://",
// else `base_url` + "/" + `url` without its leading slashes. None when that is
// not an http(s) address (no service is configured).
std::optional<std::string> external_url_target(const std::string& url, const std::string& base_url);

namespace cmd {
// Answers {"success": true} whether or not anything could be opened.
CommandOutcome open_external_url(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
