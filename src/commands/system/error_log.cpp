#include "commands/system/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/auth/user_info.h"
#include "commands/history/history_store.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/serial_runs.h"
#include "core/text.h"
#include "engine/formats.h"

namespace qv {

namespace {

constexpr const char* kLogFile = ".quorvane-errors.log";
constexpr const char* kLogsPath = "/api/desktop/logs";
constexpr const char* kRedacted = "[redacted]";

fs::path log_path() { return user_file(kLogFile); }

// Appends and the removal of uploaded lines exclude each other, within the
// process (the mutex) and across processes (the flock).
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Where a word of text ends: white space, quotes, brackets and list separators.
bool is_boundary(char c) {
  return is_space(c) || is_quote(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '<' || c == '>' || c == '=' || c == ',' || c == ';';
}

char closer_of(char c) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return 0;
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The end of a path that starts at `start`: it may hold spaces, and runs to a
// line end, a quote, the bracket that closes the one before it, or a ": ", ", "
// or "; " (or one of those at the very end).
std::size_t path_end(std::string_view text, std::size_t start) {
  const char closer = start > 0 ? closer_of(text[start - 1]) : 0;
  std::size_t i = start;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\t' || is_quote(c) || (closer && c == closer)) break;
    if ((c == ':' || c == ',' || c == ';') && (i + 1 == text.size() || is_space(text[i + 1]))) break;
  }
  while (i > start && text[i - 1] == ' ') --i;
  return i;
}

bool is_loopback_url(std::string_view lower_word) {
  for (const char* prefix :
       {"http://127.", "https://127.", "http://localhost", "https://localhost", "http://[::1]", "https://[::1]"})
    if (lower_word.rfind(prefix, 0) == 0) return true;
  return false;
}

// The scheme of a word like "scheme://..." or "scheme:...", lower-cased; empty when none.
std::string scheme_of(std::string_view word) {
  if (word.empty() || !((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'))) return {};
  std::size_t i = 1;
  while (i < word.size() && (is_alnum(word[i]) || word[i] == '+' || word[i] == '-' || word[i] == '.')) ++i;
  if (i >= word.size() || word[i] != ':') return {};
  return lower_ascii(word.substr(0, i));
}

// Where a path starts inside a word, if it holds one: "/...", "~/...", "./...",
// "../...", "C:\..." or "C:/...", or any of them after a "label:".
std::optional<std::size_t> path_start_in(std::string_view word) {
  auto starts_path = [&](std::size_t i) {
    std::string_view w = word.substr(i);
    if (w.size() >= 2 && w[0] == '/' && w[1] != ' ') return true;
    if (w.rfind("~/", 0) == 0 || w.rfind("./", 0) == 0 || w.rfind("../", 0) == 0) return true;
    return w.size() >= 3 && ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z')) && w[1] == ':' &&
           (w[2] == '\\' || w[2] == '/');
  };
  if (starts_path(0)) return 0;
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i - 1] == ':' && starts_path(i)) return i;
  return std::nullopt;
}

// A word that names a media file: a stem, a dot and an extension of the formats table.
bool names_media_file(std::string_view word) {
  while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '!' || word.back() == '?'))
    word.remove_suffix(1);
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == word.size()) return false;
  return find_media_format(lower_ascii(word.substr(dot + 1))) != nullptr;
}

json redact_value(const json& v) {
  if (v.is_string()) return redact_paths(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(redact_value(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = is_secret_member_name(it.key()) ? json(kRedacted) : redact_value(it.value());
    return out;
  }
  return v;
}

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
  const fs::path path = log_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;  // no log: no lock file either
  std::lock_guard<std::mutex> lock(log_mutex());
  FileLock flock(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = read_file_bytes(path);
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
  const fs::path path = log_path();
  std::lock_guard<std::mutex> lock(log_mutex());
  FileLock flock(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_dev != sent.dev || st.st_ino != sent.ino) return;
  auto now = read_file_bytes(path);
  if (!now || now->compare(0, sent.bytes.size(), sent.bytes) != 0) return;
  if (now->size() == sent.bytes.size()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log_line("Failed to remove the sent error log: " + os_error_text(errno));
    return;
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  options.keep_mode = false;
  log_failure(atomic_write(path, std::string_view(*now).substr(sent.bytes.size()), options),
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
  const fs::path path = log_path();
  std::lock_guard<std::mutex> lock(log_mutex());
  FileLock flock(path);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_line("Failed to open the error log: " + os_error_text(errno));
    return;
  }
  ::fchmod(fd, 0600);
  // A line cut short by a crash must not swallow the next one.
  std::string out;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  if (last != '\n') out = "\n";
  out += line;
  log_failure(write_all(fd, out), "Failed to write the error log");
  ::close(fd);
}

}  // namespace

bool is_secret_member_name(std::string_view key) {
  const std::string k = lower_ascii(key);
  for (const char* part : {"token", "password", "passwd", "secret", "authorization", "apikey", "api_key", "api-key"})
    if (k.find(part) != std::string::npos) return true;
  // Short words only as whole words of the name (camelCase, snake_case, kebab-case).
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (!is_alnum(c) || (upper && i > 0 && !(key[i - 1] >= 'A' && key[i - 1] <= 'Z'))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    }
    if (is_alnum(c)) word += lower(c);
  }
  if (!word.empty()) words.push_back(word);
  for (const auto& w : words)
    if (w == "otp" || w == "code" || w == "codes" || w == "pwd") return true;
  return false;
}

std::string redact_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_boundary(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_boundary(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    const std::string scheme = scheme_of(word);
    const bool url = !scheme.empty() && word.substr(scheme.size()).rfind("://", 0) == 0;
    if (scheme == "file" || scheme == "media" || (url && is_loopback_url(lower_ascii(word)))) {
      const std::size_t stop = path_end(text, i);
      out += "<path>";
      i = stop > end ? stop : end;
      continue;
    }
    if (url) {  // a web address of elsewhere names no file here
      out += word;
      i = end;
      continue;
    }
    if (auto at = path_start_in(word)) {
      out += word.substr(0, *at);
      out += "<path>";
      i = path_end(text, i + *at);
      continue;
    }
    out += names_media_file(word) ? std::string("<file>") : std::string(word);
    i = end;
  }
  return out;
}

json redact_error_entry(json entry) { return redact_value(entry); }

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
CommandOutcome log_error(const CommandRequest& req) { return qv::log_error(req.args.at("errorData")); }
CommandOutcome sync_errors(const CommandRequest&) { return json(qv::sync_errors(configured_account_service())); }
}  // namespace cmd

}  // namespace qv
