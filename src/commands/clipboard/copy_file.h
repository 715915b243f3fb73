#pragma once
// Copies an image file's pixels to the clipboard.
#include "commands/command.h"

namespace qv::cmd {
CommandOutcome copy_file_to_clipboard(const CommandRequest&);
}  // namespace qv::cmd
