#include "commands/history/history_store.h"

#include <optional>
#include <string>

#include "commands/system/store_install.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/user_file.h"

namespace qv {
namespace {

struct Loaded {
  std::vector<json> list;
  bool unusable = false;  // a file is there but could not be read as a history
};

Loaded read_history_file(const fs::path& path) {
  Loaded out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto text = read_file(path);
  if (!text) {
    out.unusable = true;
    return out;
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return out;  // empty file: no history yet
  if (!is_valid_utf8(*text)) {
    out.unusable = true;
    return out;
  }
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) {
    out.unusable = true;
    return out;
  }
  out.list.reserve(parsed->size());
  for (auto& v : *parsed) out.list.push_back(std::move(v));
  return out;
}

// An unusable file is moved aside, bytes unchanged, before a new one replaces
// it; when that fails nothing is written, so nothing is lost.
Status set_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return make_error("the unreadable history file could not be set aside: " + os_error_text(ec));
  log_line("History file could not be read; kept as " + aside.filename().string());
  return {};
}

Status write_history_file(const fs::path& path, const std::vector<json>& list, bool unusable) {
  std::string text;
  try {
    json arr = json::array();
    for (const auto& v : list) arr.push_back(v);
    text = to_json_text(arr);
  } catch (const std::exception& e) { return make_error(e.what()); }
  if (unusable) {
    if (auto st = set_aside(path); !st) return st;
  }
  // It lists full paths: private. A link in its place stays and its target is written.
  return UserFile(path).write(text);
}

}  // namespace

std::uint64_t epoch_ms_or_zero() {
  long long ms = now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path history_file_path() { return home_dir_or_dot() / ".quorvane-history.json"; }

json build_os_info() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  json info = json::object();
  info["arch"] = arch;
  info["isMacStore"] = false;
  info["isWindowsStore"] = detect_store_install();
  info["os"] = "linux";
  info["platform"] = "linux";
  return info;
}

std::vector<json> load_history() {
  fs::path path = history_file_path();
  const UserFile::Lock held = UserFile(path).lock();
  return read_history_file(path).list;
}

Status modify_history(const std::function<bool(std::vector<json>&)>& change) {
  fs::path path = history_file_path();
  const UserFile::Lock held = UserFile(path).lock();
  Loaded loaded = read_history_file(path);
  if (!change(loaded.list)) return {};
  Status st = write_history_file(path, loaded.list, loaded.unusable);
  log_failure(st, "Failed to write the history file " + path.string());
  return st;
}

void append_history_batch(json batch) {
  std::vector<json> one;
  one.push_back(std::move(batch));
  append_history_batches(std::move(one));
}

void append_history_batches(std::vector<json> batches) {
  if (batches.empty()) return;
  // The flows that append go on either way; the failure is logged by modify_history.
  (void)modify_history([&](std::vector<json>& list) {
    for (auto& batch : batches) {
      if (batch.is_object()) {
        auto it = batch.find("osInfo");
        if (it == batch.end() || it->is_null()) batch["osInfo"] = build_os_info();
        batch["timestamp"] = epoch_ms_or_zero();
        batch["synced"] = false;
      }
      list.push_back(std::move(batch));
    }
    return true;
  });
}

}  // namespace qv
