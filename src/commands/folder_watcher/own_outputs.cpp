#include "commands/folder_watcher/own_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "commands/folder_watcher/new_file_filter.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/user_file.h"
#include "security/digest.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
// A record in trouble is tried again at most this often.
constexpr auto kRetryEvery = std::chrono::seconds(5);

struct Identity {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const Identity&) const = default;
};
struct IdentityHash {
  std::size_t operator()(const Identity& i) const { return std::hash<std::uint64_t>()(i.ino * 31 + i.dev); }
};
Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

struct Output {
  Identity id;
  std::string key;  // watch_key of its path; empty when the path was not text
  std::uint64_t size = 0;
};
struct Source {
  std::string key;
  Identity id;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string digest;
};
using Entry = std::variant<Output, Source>;

struct OwnOutputs {
  std::mutex mu;
  bool loaded = false;
  fs::path loaded_from;     // the home folder may change (tests)
  std::deque<Entry> order;  // oldest first, as in the file
  std::unordered_map<Identity, std::uint64_t, IdentityHash> by_id;
  std::unordered_map<std::string, std::uint64_t> by_key;
  std::unordered_map<std::string, Source> sources;
  // The record could not be read: it is not written over, and what is remembered stays in memory.
  std::optional<std::string> read_error;
  // The last write failed: the next one writes the whole record again.
  std::optional<std::string> write_error;
  Clock::time_point retry_at{};
};
OwnOutputs& own() {
  static OwnOutputs* o = new OwnOutputs();  // used by tasks until the process ends
  return *o;
}

fs::path record_path() { return UserFile::in_home(kOwnOutputsFileName).path(); }

// Older records hold outputs alone, with these members; a source's line has none of them.
std::string line_of(const Entry& e) {
  if (const auto* o = std::get_if<Output>(&e)) {
    json j{{"dev", o->id.dev}, {"ino", o->id.ino}, {"size", o->size}};
    if (!o->key.empty()) j["path"] = o->key;
    return j.dump() + "\n";
  }
  const auto& s = std::get<Source>(e);
  json j{{"sha256", s.digest},
         {"size", s.size},
         {"source", s.key},
         {"stamp", {{"dev", s.id.dev}, {"ino", s.id.ino}, {"mtimeNs", s.mtime_ns}}}};
  return j.dump() + "\n";
}

std::optional<Entry> entry_of(const json& line) {
  if (!line.is_object()) return std::nullopt;
  if (line.contains("source")) {
    const auto key = read_string(line, {"source"});
    const auto digest = read_string(line, {"sha256"});
    const auto size = read_unsigned(line, "size");
    const json stamp = line.value("stamp", json());
    if (!key || !digest || !size || !stamp.is_object()) return std::nullopt;
    const auto dev = read_unsigned(stamp, "dev"), ino = read_unsigned(stamp, "ino");
    const auto mtime = stamp.contains("mtimeNs") && stamp["mtimeNs"].is_number_integer()
                           ? std::optional<std::int64_t>(stamp["mtimeNs"].get<std::int64_t>())
                           : std::nullopt;
    if (!dev || !ino || !mtime) return std::nullopt;
    return Source{*key, {*dev, *ino}, *size, *mtime, *digest};
  }
  auto dev = read_unsigned(line, "dev"), ino = read_unsigned(line, "ino"), size = read_unsigned(line, "size");
  if (!dev || !ino || !size) return std::nullopt;
  return Output{{*dev, *ino}, read_string(line, {"path"}).value_or(""), *size};
}

void index_locked(OwnOutputs& r, const Entry& e) {
  if (const auto* o = std::get_if<Output>(&e)) {
    r.by_id[o->id] = o->size;
    if (!o->key.empty()) r.by_key[o->key] = o->size;
  } else {
    const auto& s = std::get<Source>(e);
    r.sources[s.key] = s;
  }
}

// Whether a recorded file is of no use any more: its folder is there, and its name is free; an
// output whose name holds a file that is another by identity and size; a source whose size is
// another (its content changed since). One on a file system that is not there now is kept.
bool gone(const Entry& e) {
  const std::string& key = std::holds_alternative<Output>(e) ? std::get<Output>(e).key : std::get<Source>(e).key;
  if (key.empty()) return false;
  const fs::path p(key);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (const auto* o = std::get_if<Output>(&e))
      return identity_of(st) != o->id && static_cast<std::uint64_t>(st.st_size) != o->size;
    return static_cast<std::uint64_t>(st.st_size) != std::get<Source>(e).size;
  }
  struct stat parent {};
  return errno == ENOENT && ::stat(p.parent_path().c_str(), &parent) == 0;
}

// The record's text: empty when there is none yet, or a link is at its name (no record of ours:
// the next write replaces the link); an error when it cannot be read.
Result<std::string> read_record(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno == ENOENT || errno == ELOOP) return std::string();
    return make_error(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return read_open_file(fd.get());
}

// Takes the record's lines in; answers whether the file holds lines that are not kept (so it is
// to be written whole).
bool load_text_locked(OwnOutputs& r, const std::string& text) {
  std::size_t lines = 0;
  std::vector<Entry> read;
  // A later line of one output identity, or of one source path, wins.
  std::unordered_map<Identity, std::size_t, IdentityHash> latest_output;
  std::unordered_map<std::string, std::size_t> latest_source;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    ++lines;
    auto parsed = parse_json(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
    if (!parsed) continue;
    auto e = entry_of(*parsed);
    if (!e) continue;
    if (const auto* o = std::get_if<Output>(&*e)) latest_output[o->id] = read.size();
    else latest_source[std::get<Source>(*e).key] = read.size();
    read.push_back(std::move(*e));
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    const bool latest = std::holds_alternative<Output>(read[i]) ? latest_output[std::get<Output>(read[i]).id] == i
                                                                : latest_source[std::get<Source>(read[i]).key] == i;
    if (!latest || gone(read[i])) continue;
    r.order.push_back(std::move(read[i]));
  }
  while (r.order.size() > kOwnOutputsMax) r.order.pop_front();
  for (const auto& e : r.order) index_locked(r, e);
  return r.order.size() != lines;
}

void note_write_locked(OwnOutputs& r, const Status& st) {
  if (st) {
    r.write_error.reset();
    return;
  }
  if (r.write_error != st.error()) log_raw("[Watcher] Could not write " + record_path().string() + ": " + st.error());
  r.write_error = st.error();
  r.retry_at = Clock::now() + kRetryEvery;
}

// The whole record, written beside it and renamed into place: a link at its name is replaced.
void rewrite_locked(OwnOutputs& r) {
  if (r.read_error) return;  // what could not be read is not written over
  std::string text;
  for (const auto& e : r.order) text += line_of(e);
  AtomicWriteOptions options;
  options.mode = kUserFileMode;
  options.force_mode = true;
  options.sync = false;
  options.follow_link = false;
  note_write_locked(r, atomic_write(record_path(), text, options));
}

// One more line at the record's end; the record is written whole instead where it is not a file
// of this user's under this one name (a link, a file another user left), or when a write failed.
void append_locked(OwnOutputs& r, const Entry& e) {
  if (r.read_error) return;
  if (r.write_error) {
    rewrite_locked(r);
    return;
  }
  UniqueFd fd(::open(record_path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    rewrite_locked(r);
    return;
  }
  // One made by an older version, or under a loose umask.
  if ((st.st_mode & 07777) != kUserFileMode) (void)::fchmod(fd.get(), kUserFileMode);
  note_write_locked(r, write_all(fd.get(), line_of(e)));
}

// Reads the record once per home folder; files that are of no use any more are dropped then.
void ensure_loaded_locked(OwnOutputs& r) {
  const fs::path path = record_path();
  if (r.loaded && r.loaded_from == path) return;
  r.loaded = true;
  r.loaded_from = path;
  r.order.clear();
  r.by_id.clear();
  r.by_key.clear();
  r.sources.clear();
  r.read_error.reset();
  r.write_error.reset();
  auto lock = UserFile(path).lock();
  auto text = read_record(path);
  if (!text) {
    log_raw("[Watcher] Could not read " + path.string() + ": " + text.error());
    r.read_error = text.error();
    r.retry_at = Clock::now() + kRetryEvery;
    return;
  }
  if (load_text_locked(r, *text)) rewrite_locked(r);
}

void remember_locked(OwnOutputs& r, Entry e) {
  index_locked(r, e);
  r.order.push_back(std::move(e));
  auto lock = UserFile(record_path()).lock();
  if (r.order.size() > kOwnOutputsMax) {
    while (r.order.size() > kOwnOutputsMax) r.order.pop_front();
    rewrite_locked(r);
    return;
  }
  append_locked(r, r.order.back());
}

}  // namespace

void remember_own_output(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Output o{identity_of(st), std::string(), static_cast<std::uint64_t>(st.st_size)};
  const std::string key = watch_key(path);
  if (is_valid_utf8(key)) o.key = key;  // kept as text: a name that is not is known by its identity alone
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  remember_locked(r, std::move(o));
}

bool is_own_output(const fs::path& path, const struct stat& st) {
  const Identity id = identity_of(st);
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

void remember_compressed_source(const fs::path& path, const struct stat& st, const std::string& digest) {
  Source s{watch_key(path), identity_of(st), static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st), digest};
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  // The record is JSON text: a path that is not is remembered for this run only.
  if (!is_valid_utf8(s.key)) {
    index_locked(r, s);
    return;
  }
  remember_locked(r, std::move(s));
}

bool is_unchanged_source(const fs::path& path, const struct stat& st) {
  const std::string key = watch_key(path);
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  auto it = r.sources.find(key);
  return it != r.sources.end() && it->second.id == identity_of(st) &&
         it->second.size == static_cast<std::uint64_t>(st.st_size) && it->second.mtime_ns == mtime_ns_of(st);
}

std::optional<std::string> compressed_source_digest(const fs::path& path, std::uint64_t size) {
  const std::string key = watch_key(path);
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  auto it = r.sources.find(key);
  if (it == r.sources.end() || it->second.size != size) return std::nullopt;
  return it->second.digest;
}

std::optional<std::string> content_digest(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Digest digest(DigestKind::Sha256);
  constexpr std::size_t kChunk = 256 * 1024;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  return to_hex(digest.finish());
}

std::optional<std::string> own_outputs_trouble() {
  OwnOutputs& r = own();
  std::lock_guard<std::mutex> l(r.mu);
  ensure_loaded_locked(r);
  if ((r.read_error || r.write_error) && Clock::now() >= r.retry_at) {
    r.retry_at = Clock::now() + kRetryEvery;
    auto lock = UserFile(record_path()).lock();
    if (r.read_error) {
      auto text = read_record(record_path());
      if (text) {
        // What was remembered meanwhile goes after what the record holds.
        std::deque<Entry> meanwhile = std::move(r.order);
        r.order.clear();
        r.read_error.reset();
        load_text_locked(r, *text);
        for (auto& e : meanwhile) {
          index_locked(r, e);
          r.order.push_back(std::move(e));
        }
        while (r.order.size() > kOwnOutputsMax) r.order.pop_front();
        rewrite_locked(r);
      } else {
        r.read_error = text.error();
      }
    } else {
      rewrite_locked(r);
    }
  }
  if (r.read_error)
    return kRecordUnreadableText + *r.read_error + "; the outputs written before may be taken for new files";
  if (r.write_error)
    return kRecordUnwritableText + *r.write_error + "; after a restart the outputs may be taken for new files";
  return std::nullopt;
}

}  // namespace qv
