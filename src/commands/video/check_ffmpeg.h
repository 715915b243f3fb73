#pragma once
#include "commands/command.h"

namespace qv::cmd {
// {"available": bool, "path": text or null}; searches only, never downloads.
CommandOutcome check_ffmpeg(const CommandRequest& req);
}  // namespace qv::cmd
