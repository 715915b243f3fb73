#pragma once
// The page's command for a summary upload pass (services/summary_upload.h does the work).
#include "commands/command.h"

namespace qv::cmd {
CommandOutcome sync_compression_analytics(const CommandRequest&);
}  // namespace qv::cmd
