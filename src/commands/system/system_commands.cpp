#include "commands/system/system_commands.h"

#include <cstdlib>

#include "commands/system/store_install.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/version.h"

namespace qv {

MachineInfo read_machine_info() {
  MachineInfo info;
  fs::path file = user_file(".quorvane-machine-id");
  std::string id(trim(read_file(file).value_or(""), " \t\r\n"));
  if (id.empty()) {
    id = uuid_v4();
    // Not stored: this run still has an id, the next one makes another.
    log_failure(atomic_write(file, id), "Failed to store the machine id in " + file.string());
  }
  info.machine_id = id;
  const char* name = std::getenv("COMPUTERNAME");
  if (!name || !*name) name = std::getenv("HOSTNAME");
  info.machine_name = (name && *name) ? name : "Desktop PC";
  return info;
}

namespace cmd {

CommandOutcome get_machine_info(const CommandRequest&) {
  MachineInfo m = read_machine_info();
  return json{{"machine_id", m.machine_id}, {"machine_name", m.machine_name}};
}

CommandOutcome get_platform(const CommandRequest&) { return json("linux"); }

CommandOutcome get_app_version(const CommandRequest&) { return json(kAppVersion); }

CommandOutcome is_store_build(const CommandRequest&) { return json(detect_store_install()); }

}  // namespace cmd
}  // namespace qv
