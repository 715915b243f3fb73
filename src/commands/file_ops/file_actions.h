#pragma once
// Small actions on single files: delete, open with the default application,
// sizes and folder tests.
#include <string>

#include "commands/command.h"

namespace qv {

// The launcher's error as the page's notices expect it: a missing association
// is worded "No application is associated ..." whatever the launcher said.
std::string launcher_error_text(const Status& launched);

namespace cmd {
CommandOutcome delete_file(const CommandRequest&);
CommandOutcome open_file(const CommandRequest&);
CommandOutcome open_output_folder(const CommandRequest&);
CommandOutcome get_file_size(const CommandRequest&);
CommandOutcome check_directory_exists(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
