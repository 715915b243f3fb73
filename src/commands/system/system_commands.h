#pragma once
#include "commands/command.h"

namespace qv {

struct MachineInfo {
  std::string machine_id;
  std::string machine_name;
};
// The machine id file in the home folder, created with a new UUID when missing or empty.
MachineInfo read_machine_info();

// The stored proxy text's file in the home folder (0600: the text may hold credentials).
inline constexpr const char* kProxyFileName = ".quorvane-proxy.txt";
// The title of a notification whose options name none.
inline constexpr const char* kDefaultNotificationTitle = "⚡ Quorvane";

namespace cmd {
CommandOutcome get_machine_info(const CommandRequest&);
CommandOutcome get_platform(const CommandRequest&);
CommandOutcome get_app_version(const CommandRequest&);
CommandOutcome is_store_build(const CommandRequest&);
CommandOutcome set_insomnia_enabled(const CommandRequest&);
CommandOutcome get_insomnia_status(const CommandRequest&);
CommandOutcome set_proxy(const CommandRequest&);
CommandOutcome get_proxy(const CommandRequest&);
CommandOutcome show_notification(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
