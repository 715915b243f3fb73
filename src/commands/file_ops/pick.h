#pragma once
// File picking: the file and folder dialogs and the output folder commands.
#include <string>

#include "commands/command.h"
#include "core/app_handle.h"

namespace qv {

// A dialog answer as a path: file URLs are decoded, anything else is kept; "" when it is not a path.
std::string dialog_entry_to_path(const std::string& entry);

// The "Media Files" filter of the file picker.
FileFilter media_file_filter();

namespace cmd {
CommandOutcome select_images(const CommandRequest&);
CommandOutcome select_folders(const CommandRequest&);
CommandOutcome select_output_folder(const CommandRequest&);
CommandOutcome create_output_folder(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
