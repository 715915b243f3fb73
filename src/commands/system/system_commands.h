#pragma once
#include "commands/command.h"

namespace qv {

namespace cmd {
CommandOutcome get_platform(const CommandRequest&);
CommandOutcome get_app_version(const CommandRequest&);
CommandOutcome is_store_build(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
