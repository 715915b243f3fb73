#include "commands/system/machine_identity.h"

#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace qv {

namespace {

constexpr const char* kMachineIdFile = ".quorvane-machine-id";

// The id a file holds: its UTF-8 text trimmed of white space, when not empty.
std::optional<std::string> stored_id(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view id = trim_unicode_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Puts `id` at `path` only when no file is there: a complete work file is
// linked into place, so nobody ever reads a half-written id. Answers false with
// errno EEXIST when a file was there first.
bool create_exclusively(const fs::path& path, const std::string& id) {
  static std::atomic<unsigned> counter{0};
  fs::path work = path;
  work += ".qv-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  Status st = write_all(fd, id);
  const bool closed = ::close(fd) == 0;
  bool linked = st && closed && ::link(work.c_str(), path.c_str()) == 0;
  const int err = errno;
  ::unlink(work.c_str());
  errno = linked ? 0 : err;
  return linked;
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
  const fs::path path = user_file(kMachineIdFile);
  if (auto id = stored_id(path)) return *id;

  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  if (auto id = stored_id(path)) return *id;  // another thread made it meanwhile

  std::string id = uuid_v4();
  if (create_exclusively(path, id)) return id;
  if (errno == EEXIST) {
    if (auto theirs = stored_id(path)) return *theirs;  // another process was first
    // A file holding no usable id (blank, not UTF-8): replaced, once, across processes.
    FileLock flock(path);
    if (auto theirs = stored_id(path)) return *theirs;
  }
  log_failure(atomic_write(path, id), "Failed to store the machine id in " + path.string());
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

namespace cmd {
CommandOutcome get_machine_info(const CommandRequest&) { return get_machine_identity().to_json(); }
}  // namespace cmd

}  // namespace qv
