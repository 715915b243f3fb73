#pragma once
// The page's commands on files that may live only in a cloud-storage service.
#include "commands/command.h"
#include "engine/cloud_files.h"

namespace qv::cmd {
CommandOutcome check_cloud_files(const CommandRequest&);
CommandOutcome hydrate_cloud_file(const CommandRequest&);
CommandOutcome cleanup_temp_file(const CommandRequest&);
}  // namespace qv::cmd
