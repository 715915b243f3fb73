#include "commands/system/system_commands.h"

#include "commands/system/store_install.h"
#include "core/version.h"

namespace qv {

namespace cmd {

CommandOutcome get_platform(const CommandRequest&) { return json("linux"); }

CommandOutcome get_app_version(const CommandRequest&) { return json(kAppVersion); }

CommandOutcome is_store_build(const CommandRequest&) { return json(detect_store_install()); }

}  // namespace cmd
}  // namespace qv
