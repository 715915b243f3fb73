#include "commands/folder_watcher/own_outputs.h"

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commands/folder_watcher/new_file_filter.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/user_file.h"

namespace qv {

namespace {

struct Identity {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const Identity&) const = default;
};
struct IdentityHash {
  std::size_t operator()(const Identity& i) const { return std::hash<std::uint64_t>()(i.ino * 31 + i.dev); }
};

struct Output {
  Identity id;
  std::string key;  // watch_key of its path; empty when the path was not text
  std::uint64_t size = 0;
};

struct OwnOutputs {
  std::mutex mu;
  bool loaded = false;
  fs::path loaded_from;      // the home folder may change (tests)
  std::deque<Output> order;  // oldest first, as in the file
  std::unordered_map<Identity, std::uint64_t, IdentityHash> by_id;
  std::unordered_map<std::string, std::uint64_t> by_key;
};
OwnOutputs& own() {
  static OwnOutputs* o = new OwnOutputs();  // used by tasks until the process ends
  return *o;
}

std::string line_of(const Output& o) {
  json j{{"dev", o.id.dev}, {"ino", o.id.ino}, {"size", o.size}};
  if (!o.key.empty()) j["path"] = o.key;
  return j.dump() + "\n";
}

void index_locked(OwnOutputs& r, const Output& o) {
  r.by_id[o.id] = o.size;
  if (!o.key.empty()) r.by_key[o.key] = o.size;
}

// Whether a recorded output is gone for good: its folder is there, and its name is free or
// holds a file that is another by identity and size. One on a file system that is not there
// now (unmounted) is kept.
bool gone(const Output& o) {
  if (o.key.empty()) return false;
  const fs::path p(o.key);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0)
    return Identity{st.st_dev, st.st_ino} != o.id && static_cast<std::uint64_t>(st.st_size) != o.size;
  struct stat parent {};
  return errno == ENOENT && ::stat(p.parent_path().c_str(), &parent) == 0;
}

void rewrite_locked(OwnOutputs& r, const UserFile& file) {
  std::string text;
  for (const auto& o : r.order) text += line_of(o);
  if (Status st = file.write(text, false); !st)
    log_raw("[Watcher] Could not write " + file.path().string() + ": " + st.error());
}

// Reads the record once per home folder; outputs that are gone for good are dropped then.
void ensure_loaded_locked(OwnOutputs& r) {
  const UserFile file = UserFile::in_home(kOwnOutputsFileName);
  if (r.loaded && r.loaded_from == file.path()) return;
  r.loaded = true;
  r.loaded_from = file.path();
  r.order.clear();
  r.by_id.clear();
  r.by_key.clear();
  auto lock = file.lock();
  const std::string text = file.read().value_or("");
  std::size_t lines = 0;
  std::unordered_map<Identity, std::size_t, IdentityHash> latest;  // a later line of one identity wins
  std::vector<Output> read;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    ++lines;
    auto parsed = parse_json(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
    if (!parsed || !parsed->is_object()) continue;
    auto dev = read_unsigned(*parsed, "dev"), ino = read_unsigned(*parsed, "ino"),
         size = read_unsigned(*parsed, "size");
    if (!dev || !ino || !size) continue;
    Output o{{*dev, *ino}, read_string(*parsed, {"path"}).value_or(""), *size};
    latest[o.id] = read.size();
    read.push_back(std::move(o));
  }
  for (std::size_t i = 0; i < read.size(); ++i)
    if (latest[read[i].id] == i && !gone(read[i])) r.order.push_back(std::move(read[i]));
  while (r.order.size() > kOwnOutputsMax) r.order.pop_front();
  for (const auto& o : r.order) index_locked(r, o);
  if (r.order.size() != lines) rewrite_locked(r, file);
}

}  // namespace

void remember_own_output(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Output o{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
           std::string(),
           static_cast<std::uint64_t>(st.st_size)};
  const std::string key = watch_key(path);
  if (is_valid_utf8(key)) o.key = key;  // kept as text: a name that is not is known by its identity alone
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  index_locked(r, o);
  r.order.push_back(o);
  const UserFile file = UserFile::in_home(kOwnOutputsFileName);
  auto lock = file.lock();
  if (r.order.size() > kOwnOutputsMax) {
    while (r.order.size() > kOwnOutputsMax) r.order.pop_front();
    rewrite_locked(r, file);
    return;
  }
  auto fd = file.open_for_update(lock, true);
  if (!fd) {
    log_raw("[Watcher] Could not write " + file.path().string() + ": " + fd.error());
    return;
  }
  Status written = write_all(*fd, line_of(o));
  ::close(*fd);
  if (!written) log_raw("[Watcher] Could not write " + file.path().string() + ": " + written.error());
}

bool is_own_output(const fs::path& path, const struct stat& st) {
  const Identity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string key = watch_key(path);
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  if (auto it = r.by_id.find(id); it != r.by_id.end() && it->second == size) return true;
  auto it = r.by_key.find(key);
  return it != r.by_key.end() && it->second == size;
}

bool is_own_output(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_own_output(path, st);
}

}  // namespace qv
