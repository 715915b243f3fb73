#include "commands/system/system_commands.h"

#include <cstdlib>

#include "commands/system/insomnia.h"
#include "commands/system/store_install.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"

namespace qv {

namespace cmd {

CommandOutcome get_platform(const CommandRequest&) { return json("linux"); }

CommandOutcome get_app_version(const CommandRequest&) { return json(kAppVersion); }

CommandOutcome is_store_build(const CommandRequest&) { return json(detect_store_install()); }

CommandOutcome set_insomnia_enabled(const CommandRequest& req) {
  set_insomnia(req.args["enabled"].get<bool>());
  return json(true);
}

CommandOutcome get_insomnia_status(const CommandRequest&) { return json{{"enabled", insomnia_flag().load()}}; }

CommandOutcome set_proxy(const CommandRequest& req) {
  const std::string text = req.args["proxyUrl"].get<std::string>();
  const fs::path file = user_file(kProxyFileName);
  // The text is never logged: it may carry a user name and password.
  if (!text.empty()) return json(static_cast<bool>(atomic_write(file, text, AtomicWriteOptions{0600, false, true})));
  std::error_code ec;
  fs::remove(file, ec);  // a missing file is no failure
  return json(!ec);
}

CommandOutcome get_proxy(const CommandRequest&) {
  auto bytes = read_file(user_file(kProxyFileName));
  if (!bytes || !is_valid_utf8(*bytes)) return json("");
  return json(std::string(trim_unicode_space(*bytes)));
}

CommandOutcome show_notification(const CommandRequest& req) {
  const json& options = req.args["options"];
  std::string title = kDefaultNotificationTitle;
  std::string body;
  if (options.is_object()) {
    if (auto t = options.find("title"); t != options.end() && t->is_string()) title = t->get<std::string>();
    if (auto b = options.find("body"); b != options.end() && b->is_string()) body = b->get<std::string>();
  }
  // Whether the desktop showed it is not the page's concern.
  if (req.app) log_failure(req.app->notify(title, body), "Failed to show a notification");
  return json(true);
}

}  // namespace cmd
}  // namespace qv
