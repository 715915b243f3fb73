/*
 * Declares the handlers of the system commands, which share one signature so that they can be
 * called alike: a request in, a CommandOutcome out.
 */
#pragma once
#include "commands/command.h"
#include "core/proxy.h"

namespace qv {

// The title of a notification whose options name none.
inline constexpr const char* kDefaultNotificationTitle = "⚡ Quorvane";

namespace cmd {
CommandOutcome get_platform(const CommandRequest&);
CommandOutcome get_app_version(const CommandRequest&);
CommandOutcome is_store_build(const CommandRequest&);
// May block for up to eight seconds while logind answers, and answers true either way.
CommandOutcome set_insomnia_enabled(const CommandRequest&);
CommandOutcome get_insomnia_status(const CommandRequest&);
CommandOutcome set_proxy(const CommandRequest&);
CommandOutcome get_proxy(const CommandRequest&);
CommandOutcome show_notification(const CommandRequest&);
CommandOutcome get_machine_info(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
