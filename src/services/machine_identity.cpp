#include "services/machine_identity.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/user_file.h"

namespace qv {

namespace {

constexpr const char* kMachineIdFile = ".quorvane-machine-id";

// A UUID in its hyphenated form (8-4-4-4-12 hexadecimal digits), as this program writes it.
bool is_machine_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// The id a file holds: its text trimmed of white space, when that is a machine id. Any other
// text (a name typed by hand, another file linked in its place) is never sent: a new id replaces it.
std::optional<std::string> stored_id(const UserFile& file) {
  auto text = file.read();
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view id = trim_unicode_space(*text);
  if (!is_machine_id(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

ordered_json MachineInfo::to_json() const {
  ordered_json o;
  o["machine_id"] = machine_id;
  o["machine_name"] = machine_name;
  return o;
}

std::string load_or_create_machine_id() {
  const UserFile file = UserFile::in_home(kMachineIdFile);
  if (auto id = stored_id(file)) return *id;

  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  if (auto id = stored_id(file)) return *id;  // another thread made it meanwhile

  std::string id = uuid_v4();
  // Only where no file is: a complete file is linked into place, so nobody reads a half-written id.
  auto created = file.create_if_absent(id);
  if (created && *created) return id;
  std::optional<UserFile::Lock> held;
  if (created) {
    if (auto theirs = stored_id(file)) return *theirs;  // another process was first
    // A file holding no machine id (blank, not UTF-8, other text): replaced, once, across processes.
    held.emplace(file.lock());
    if (auto theirs = stored_id(file)) return *theirs;
  }
  log_failure(file.write(id), "Failed to store the machine id in " + file.path().string());
  // A failed write still answers the new id; the next call makes another one.
  return id;
}

std::string machine_name_from(const std::optional<std::string>& computername,
                              const std::optional<std::string>& hostname,
                              const std::optional<std::string>& system_host_name) {
  if (computername && is_valid_utf8(*computername)) return *computername;
  if (hostname && is_valid_utf8(*hostname)) return *hostname;
  if (system_host_name && !system_host_name->empty() && is_valid_utf8(*system_host_name)) return *system_host_name;
  return "Desktop PC";
}

std::string machine_name() {
  std::optional<std::string> host;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return machine_name_from(env_text("COMPUTERNAME"), env_text("HOSTNAME"), host);
}

MachineInfo get_machine_identity() { return {load_or_create_machine_id(), machine_name()}; }

std::string serialize_machine_info(const MachineInfo& info) { return to_json_text(info.to_json()); }

}  // namespace qv
