#pragma once
// This installation's identity: a random id kept in ~/.quorvane-machine-id,
// made on first use, and a readable machine name from the environment.
#include <optional>
#include <string>

#include "core/json.h"

namespace qv {

struct MachineInfo {
  std::string machine_id;
  std::string machine_name;
  // {machine_id, machine_name} in this order.
  ordered_json to_json() const;
};

// The stored id (trimmed of white space) when it is a UUID, or a new UUID
// version 4 stored for the next caller. Threads and processes racing on a first run get one id: it
// is created once, exclusively, and an id already on disk wins.
std::string load_or_create_machine_id();

// The first that is set (and valid UTF-8), used as it is: COMPUTERNAME,
// HOSTNAME, the system's host name (when not empty), else "Desktop PC".
std::string machine_name_from(const std::optional<std::string>& computername,
                              const std::optional<std::string>& hostname,
                              const std::optional<std::string>& system_host_name);
std::string machine_name();

// Asked anew on every call; nothing is cached.
MachineInfo get_machine_identity();
// The compact JSON text of `info`.
std::string serialize_machine_info(const MachineInfo& info);

}  // namespace qv
