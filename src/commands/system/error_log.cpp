#include "commands/system/error_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "command_arg_readers.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/serial_runs.h"
#include "core/text.h"
#include "core/user_file.h"
#include "services/history_store.h"
#include "services/known_names.h"
#include "services/user_info.h"

namespace qv {

namespace {

constexpr const char* kLogFile = ".quorvane-errors.log";
constexpr const char* kLogsPath = "/api/desktop/logs";

// Appends and the removal of uploaded lines exclude each other, within the
// process and across processes, under the file's lock.
UserFile log_file() { return UserFile::in_home(kLogFile); }

// The member `key` of the stored sign-in's user record when it has one, else
// the top-level one; "anonymous" unless that is a text.
std::string user_member(const std::optional<json>& info, const char* key) {
  if (!info) return "anonymous";
  const json* v = nullptr;
  if (const json* user = find_key(*info, {"user"})) v = find_key(*user, {key});
  if (!v) v = find_key(*info, {key});
  return v && v->is_string() ? v->get<std::string>() : "anonymous";
}

struct LogSnapshot {
  std::string bytes;  // up to and including the last line feed
  dev_t dev = 0;
  ino_t ino = 0;
};

// The complete lines of the log as they are now; none when there is no readable log.
std::optional<LogSnapshot> read_log() {
  const UserFile file = log_file();
  const fs::path& path = file.path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;  // no log: no lock file either
  const UserFile::Lock held = file.lock();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = file.read_bytes();
  if (!bytes) return std::nullopt;
  const auto last_lf = bytes->rfind('\n');
  LogSnapshot snap;
  snap.bytes = last_lf == std::string::npos ? std::string() : bytes->substr(0, last_lf + 1);
  snap.dev = st.st_dev;
  snap.ino = st.st_ino;
  return snap;
}

// Removes the bytes an accepted upload sent, when the log still begins with
// them; anything appended since stays. A log replaced meanwhile is left alone.
void remove_sent(const LogSnapshot& sent) {
  const UserFile file = log_file();
  const fs::path& path = file.path();
  const UserFile::Lock held = file.lock();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_dev != sent.dev || st.st_ino != sent.ino) return;
  auto now = file.read_bytes();
  if (!now || now->compare(0, sent.bytes.size(), sent.bytes) != 0) return;
  if (now->size() == sent.bytes.size()) {
    log_failure(file.remove(), "Failed to remove the sent error log");
    return;
  }
  log_failure(file.write(std::string_view(*now).substr(sent.bytes.size())),
              "Failed to remove the sent lines of the error log");
}

// The entries of the lines that are UTF-8 and parse as JSON, in order.
json parse_log_lines(std::string_view bytes) {
  json entries = json::array();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) lf = bytes.size();
    std::string_view line = bytes.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(std::string(line))) continue;  // only this line is lost to the upload
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    if (auto v = parse_json(line)) entries.push_back(std::move(*v));
  }
  return entries;
}

bool upload_pass(const AccountService& service) {
  if (service.base_url.empty()) return true;  // nowhere to send: as if unreachable
  auto snap = read_log();
  if (!snap) return true;
  json entries = parse_log_lines(snap->bytes);
  if (entries.empty()) return true;
  // Lines an older version wrote, or written before a name was known, are cleaned as new ones are.
  for (json& e : entries) e = redact_error_entry(std::move(e));
  const auto info = read_user_info();
  entries = tag_error_entries_with_user(std::move(entries), user_member(info, "email"), user_member(info, "id"));
  AccountClient client = build_account_client(service);
  auto reply = client.send("POST", kLogsPath, json{{"logs", std::move(entries)}});
  if (reply && reply->success()) remove_sent(*snap);
  return true;
}

SerialRuns<bool>& runs_for(const AccountService& service) {
  // Never destroyed: a pass may still run on the runtime while the process exits.
  static auto* mu = new std::mutex;
  static auto* runs = new std::map<std::string, std::unique_ptr<SerialRuns<bool>>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto& slot = (*runs)[service.base_url];
  if (!slot) {
    slot = std::make_unique<SerialRuns<bool>>(
        [service] { return upload_pass(service); },
        [](std::function<void()> fn) { Runtime::global().spawn_blocking(std::move(fn)); }, true);
  }
  return *slot;
}

void append_line(const std::string& line) {
  const UserFile file = log_file();
  const UserFile::Lock held = file.lock();
  auto opened = file.open_for_update(held, true);
  if (!opened) {
    log_line("Failed to open the error log: " + opened.error());
    return;
  }
  const int fd = *opened;
  // A line cut short by a crash must not swallow the next one.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  std::string out;
  out.reserve(line.size() + 1);
  if (last != '\n') out.push_back('\n');
  out.append(line);
  log_failure(write_all(fd, out), "Failed to write the error log");
  ::close(fd);
}

}  // namespace

json redact_error_entry(json entry) { return redact_json(scrub_known_names_json(entry)); }

json complete_error_entry(json data, std::uint64_t now_ms) {
  if (!data.is_object()) return data;
  if (!data.contains("timestamp")) data["timestamp"] = std::to_string(now_ms);
  if (!data.contains("osInfo")) data["osInfo"] = build_os_info();
  if (!data.contains("appVersion")) data["appVersion"] = kAppVersion;
  if (!data.contains("platform")) data["platform"] = account_platform_text();
  return data;
}

json tag_error_entries_with_user(json entries, const std::string& email, const std::string& user_id) {
  for (json& e : entries) {
    if (!e.is_object()) continue;
    if (!e.contains("email")) e["email"] = email;
    if (!e.contains("userEmail")) e["userEmail"] = email;
    if (!e.contains("userId")) e["userId"] = user_id;
  }
  return entries;
}

json log_error(const json& error_data, const AccountService& service) {
  const std::uint64_t now = epoch_ms_or_zero();
  const json entry = complete_error_entry(redact_error_entry(error_data), now);
  append_line(entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  spawn_error_upload(service);
  return true;
}

bool sync_errors(const AccountService& service) { return runs_for(service).run_and_wait(); }

void spawn_error_upload(const AccountService& service) { runs_for(service).request(); }

namespace cmd {
CommandOutcome log_error(const CommandRequest& req) { return qv::log_error(cmd_args::LogError::from(req).error_data); }
CommandOutcome sync_errors(const CommandRequest&) { return json(qv::sync_errors(configured_account_service())); }
}  // namespace cmd

}  // namespace qv
