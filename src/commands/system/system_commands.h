#pragma once
#include "commands/command.h"

namespace qv {

struct MachineInfo {
  std::string machine_id;
  std::string machine_name;
};
// The machine id file in the home folder, created with a new UUID when missing or empty.
MachineInfo read_machine_info();

namespace cmd {
CommandOutcome get_machine_info(const CommandRequest&);
CommandOutcome get_platform(const CommandRequest&);
CommandOutcome get_app_version(const CommandRequest&);
CommandOutcome is_store_build(const CommandRequest&);
}  // namespace cmd

}  // namespace qv
