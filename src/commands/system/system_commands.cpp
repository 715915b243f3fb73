#include "commands/system/system_commands.h"

#include <cstdlib>

#include "command_arg_readers.h"
#include "commands/system/insomnia.h"
#include "commands/system/keep_awake.h"
#include "core/log.h"
#include "core/version.h"
#include "services/machine_identity.h"
#include "services/store_install.h"

namespace qv {

namespace cmd {

CommandOutcome get_platform(const CommandRequest&) { return json("linux"); }

CommandOutcome get_app_version(const CommandRequest&) { return json(kAppVersion); }

CommandOutcome is_store_build(const CommandRequest&) { return json(detect_store_install()); }

CommandOutcome set_insomnia_enabled(const CommandRequest& req) {
  set_insomnia(cmd_args::SetInsomniaEnabled::from(req).enabled);
  // The answer waits for logind's answer (the call's own time-out bounds it), so a status read
  // after it says truly whether sleep is blocked.
  if (!keep_awake_settle(std::chrono::seconds(8))) log_line("Keep-awake: logind has not answered yet");
  return json(true);
}

CommandOutcome get_insomnia_status(const CommandRequest&) {
  return json{{"enabled", insomnia_flag().load()}, {"sleepBlocked", keep_awake_blocks_sleep()}};
}

CommandOutcome set_proxy(const CommandRequest& req) {
  // The text is never logged: it may carry a user name and password.
  return json(static_cast<bool>(store_proxy(cmd_args::SetProxy::from(req).proxy_url)));
}

CommandOutcome get_proxy(const CommandRequest&) { return json(stored_proxy()); }

CommandOutcome show_notification(const CommandRequest& req) {
  const json& options = cmd_args::ShowNotification::from(req).options;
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

CommandOutcome get_machine_info(const CommandRequest&) { return get_machine_identity().to_json(); }

}  // namespace cmd
}  // namespace qv
