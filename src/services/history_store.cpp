#include "services/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/user_file.h"
#include "services/known_names.h"
#include "services/store_install.h"

namespace qv {
namespace {

// ---------------------------------------------------------------- the file: path, locks, rewrite
// Everything that names the file, locks it or replaces it whole is here.

// Both locks, held for every read and write of the file.
struct Hold {
  fs::path path = history_file_path();
  UserFile::Lock lock = UserFile(path).lock();
};

// It lists full paths: private. A link in its place stays and its target is written.
Status replace_history_file(const fs::path& path, std::string_view text) { return UserFile(path).write(text); }

using history_scan::is_space;
using history_scan::kChunk;
using history_scan::Scan;
using history_scan::scan_array;
using history_scan::Shape;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long long mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& s) {
  return {s.st_dev, s.st_ino, s.st_size, static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec};
}

// A cut file is reported once, not at every read until the next write mends it.
void report_torn(const Identity& id, const Scan& scan) {
  static std::optional<Identity> reported;  // under the history lock
  if (reported && *reported == id) return;
  reported = id;
  log_line("The history file ended in a cut-off record; read up to the last whole one (" +
           std::to_string(scan.size - scan.keep_to) + " bytes left out)");
}

// Where the records of the file, as it was when this process last read or appended to it,
// end: an append to the same file need not look for its end again. A file no reader can
// read is remembered as such, so the next append sets it aside.
struct KnownEnd {
  Identity id;
  std::uint64_t close_at = 0;  // the closing bracket, or where a cut-off tail starts
  bool has_elements = false;
  bool usable = true;
};
std::optional<KnownEnd>& known_end() {
  static std::optional<KnownEnd> end;  // under the history lock
  return end;
}

void remember_scan(const Identity& id, const Scan& scan) {
  if (scan.shape == Shape::Empty) {
    known_end().reset();
    return;
  }
  const bool usable = scan.shape == Shape::Closed || scan.shape == Shape::Torn;
  known_end() = KnownEnd{id, scan.shape == Shape::Closed ? scan.close_at : scan.keep_to, scan.elements > 0, usable};
}

struct Loaded {
  std::vector<json> list;
  bool unusable = false;  // a file is there but could not be read as a history
};

// `pick` (may be empty: all) chooses the records to parse; the others are only checked.
Loaded read_history_file(const fs::path& path, const std::function<bool(std::string_view)>& pick = {}) {
  Loaded out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.unusable = errno != ENOENT;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.unusable = true;
    return out;
  }
  Scan scan = scan_array(fd, [&](std::string_view bytes) {
    if (pick && !pick(bytes)) return json::accept(bytes.begin(), bytes.end());
    auto v = parse_json(bytes);
    if (!v) return false;
    out.list.push_back(std::move(*v));
    return true;
  });
  ::close(fd);
  remember_scan(identity_of(st), scan);
  if (scan.shape == Shape::Bad) {
    out.list.clear();
    out.list.shrink_to_fit();
    out.unusable = true;
  } else if (scan.shape == Shape::Torn) {
    report_torn(identity_of(st), scan);
  }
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

// The records as the file holds them: compact, each serialised on its own and
// joined, exactly as a whole array of them is.
Result<std::string> records_text(const std::vector<json>& list, std::string head, char tail) {
  try {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) head += ',';
      head += to_json_text(list[i]);
    }
  } catch (const std::exception& e) { return make_error(e.what()); }
  head += tail;
  return head;
}

Status write_history_file(const fs::path& path, const std::vector<json>& list, bool unusable) {
  auto text = records_text(list, "[", ']');
  if (!text) return text.failure();
  if (unusable) {
    if (auto st = set_aside(path); !st) return st;
  }
  return replace_history_file(path, *text);
}

Status pwrite_all(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(os_error_text(errno));
    if (n == 0) return make_error(os_error_text(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

// Where a whole array closes, from the file's two ends alone: its first byte that is not white
// space opens it, its last one closes it, and just before that comes the end of a record (or the
// opening bracket of an empty array). Anything else (a cut write, not a history) is left to the
// walk of the whole file.
struct Ends {
  std::uint64_t close_at = 0;
  bool has_elements = false;
};

std::optional<Ends> closed_ends(int fd, std::uint64_t size) {
  constexpr std::size_t kWindow = 4096;
  if (size < 2) return std::nullopt;
  auto read_at = [fd](std::string& buf, std::uint64_t at) {
    for (std::size_t got = 0; got < buf.size();) {
      const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kWindow)), '\0');
  if (!read_at(head, 0)) return std::nullopt;
  const std::size_t open = head.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || head[open] != '[') return std::nullopt;
  const std::uint64_t tail_at = size - std::min<std::uint64_t>(size, kWindow);
  std::string tail(static_cast<std::size_t>(size - tail_at), '\0');
  if (!read_at(tail, tail_at)) return std::nullopt;
  const std::size_t close = tail.find_last_not_of(" \t\r\n");
  if (close == std::string::npos || tail[close] != ']' || close == 0) return std::nullopt;
  const std::size_t before = tail.find_last_not_of(" \t\r\n", close - 1);
  if (before == std::string::npos) return std::nullopt;
  Ends ends;
  ends.close_at = tail_at + close;
  if (tail_at + before == open) return ends;  // "[]"
  // Records are objects; what ends in another value is walked, not guessed at.
  if (tail[before] != '}') return std::nullopt;
  ends.has_elements = true;
  return ends;
}

enum class AppendRoute { Done, Rewrite };

// Writes the new records in place of the closing bracket (or of a cut-off tail),
// followed by a closing bracket, and syncs them. Rewrite: the file is missing, empty
// or no history, and the caller replaces it as a whole.
Result<AppendRoute> append_in_place(const Hold& hold, const std::vector<json>& records) {
  // Also makes a file an older version left wider private.
  auto opened = UserFile(hold.path).open_for_update(hold.lock, /*append=*/false);
  if (!opened) return AppendRoute::Rewrite;
  const int fd = *opened;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AppendRoute::Rewrite;
  const Identity id = identity_of(st);
  std::uint64_t at = 0;
  bool has_elements = false;
  if (known_end() && known_end()->id == id) {
    if (!known_end()->usable) return AppendRoute::Rewrite;
    at = known_end()->close_at;
    has_elements = known_end()->has_elements;
  } else if (auto ends = closed_ends(fd, static_cast<std::uint64_t>(st.st_size))) {
    at = ends->close_at;
    has_elements = ends->has_elements;
  } else {
    // Checked, not parsed: records are only added to a file every reader can read.
    Scan scan = scan_array(fd, [](std::string_view bytes) { return json::accept(bytes.begin(), bytes.end()); });
    remember_scan(id, scan);
    if (scan.shape == Shape::Empty || scan.shape == Shape::Bad) return AppendRoute::Rewrite;
    if (scan.shape == Shape::Torn) {
      report_torn(id, scan);
      at = scan.keep_to;
    } else {
      at = scan.close_at;
    }
    has_elements = scan.elements > 0;
  }
  auto text = records_text(records, has_elements ? "," : "", ']');
  if (!text) return text.failure();
  const off_t end = static_cast<off_t>(at + text->size());
  Status st_write = pwrite_all(fd, *text, static_cast<off_t>(at));
  if (st_write && st.st_size > end && ::ftruncate(fd, end) != 0) st_write = make_error(os_error_text(errno));
  if (st_write && ::fsync(fd) != 0) st_write = make_error(os_error_text(errno));
  if (!st_write) {
    // Put the bracket back where it was; should even that fail, the next read drops the cut tail.
    if (::ftruncate(fd, static_cast<off_t>(at)) == 0 && pwrite_all(fd, "]", static_cast<off_t>(at))) (void)::fsync(fd);
    return st_write.failure();
  }
  struct stat after {};
  if (::fstat(fd, &after) == 0)
    known_end() = KnownEnd{identity_of(after), static_cast<std::uint64_t>(end - 1), true, true};
  return AppendRoute::Done;
}

// The output of a streamed edit. Bytes that stay where they lie until released are kept as a
// view, grown while the next ones follow them in memory, so untouched records go out as they
// lie in the read buffer; the rest is gathered into chunks. The first error is kept. The disk
// is set writing every few megabytes, so the sync before the rename has little left to do.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) { buf_.reserve(kChunk); }
  // `bytes` stay unchanged until release().
  void keep(std::string_view bytes) {
    if (!run_.empty() && run_.data() + run_.size() == bytes.data()) {
      run_ = std::string_view(run_.data(), run_.size() + bytes.size());
      return;
    }
    release();
    run_ = bytes;
  }
  void copy(std::string_view bytes) {
    release();
    if (buf_.size() + bytes.size() > kChunk) flush();
    if (bytes.size() >= kChunk) send(bytes);
    else buf_.append(bytes);
  }
  void release() {
    const std::string_view run = run_;
    run_ = {};
    if (run.size() >= kDirect) {
      flush();
      send(run);
    } else if (!run.empty()) {
      copy(run);
    }
  }
  Status finish() {
    release();
    flush();
    return st_;
  }

 private:
  static constexpr std::size_t kDirect = 64 * 1024;
  static constexpr off_t kWriteback = 8 * 1024 * 1024;
  void flush() {
    if (!buf_.empty()) send(buf_);
    buf_.clear();
  }
  void send(std::string_view bytes) {
    if (!st_) return;
    st_ = write_all(fd_, bytes);
    written_ += static_cast<off_t>(bytes.size());
    if (written_ - started_ >= kWriteback) {
      (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
  }
  int fd_;
  std::string buf_;
  std::string_view run_;
  off_t written_ = 0, started_ = 0;  // bytes written, and set writing
  Status st_;
};

void stamp(json& batch) {
  if (!batch.is_object()) return;
  auto it = batch.find("osInfo");
  if (it == batch.end() || it->is_null()) batch["osInfo"] = build_os_info();
  batch["timestamp"] = epoch_ms_or_zero();
  batch["synced"] = false;
}

}  // namespace

std::uint64_t epoch_ms_or_zero() {
  long long ms = now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path history_file_path() { return home_dir_or_dot() / ".quorvane-history.json"; }

std::optional<std::string> user_id_of(const json* id) {
  if (!id || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (text.empty() || text == "anonymous") return std::nullopt;
  return text;
}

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
  Hold hold;
  return read_history_file(hold.path).list;
}

std::vector<json> load_history_records(const std::function<bool(std::string_view)>& pick) {
  Hold hold;
  return read_history_file(hold.path, pick).list;
}

Status modify_history(const std::function<bool(std::vector<json>&)>& change) {
  Hold hold;
  Loaded loaded = read_history_file(hold.path);
  if (!change(loaded.list)) return {};
  known_end().reset();
  Status st = write_history_file(hold.path, loaded.list, loaded.unusable);
  log_failure(st, "Failed to write the history file " + hold.path.string());
  return st;
}

Status edit_history_records(const std::function<bool(std::string_view)>& pick,
                            const std::function<bool(json&)>& change) {
  Hold hold;
  const int in = ::open(hold.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {};  // nothing to edit; a missing or unreadable file reads as empty
  struct InCloser {
    int fd;
    ~InCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto replaced = UserFile(hold.path).write_with([&](int out) -> Result<bool> {
    Sink sink(out);
    bool changed = false;
    std::size_t n = 0;
    std::string anew;
    Scan scan = scan_array(
        in,
        [&](std::string_view bytes) {
          // The comma (or bracket) before a record goes out with it when it lies right before it.
          const char lead = n++ ? ',' : '[';
          if (bytes.data()[-1] == lead) sink.keep(std::string_view(bytes.data() - 1, 1));
          else sink.copy(std::string_view(&lead, 1));
          if (pick(bytes)) {
            auto record = parse_json(bytes);
            if (!record) return false;  // not a history: no reader sees these records either
            if (change(*record)) {
              try {
                anew = to_json_text(*record);
              } catch (const std::exception&) { return false; }
              sink.copy(anew);
              changed = true;
              return true;
            }
          }
          sink.keep(bytes);  // as it was, byte for byte
          return true;
        },
        [&] { sink.release(); });
    if (scan.shape == Shape::Bad || !changed) return false;
    if (n == 0) sink.copy("[");
    sink.copy("]");
    if (scan.shape == Shape::Torn) report_torn(identity_of(st), scan);
    if (Status done = sink.finish(); !done) return done.failure();
    return true;
  });
  if (replaced && *replaced) {
    // The old file goes with its last descriptor, and giving back tens of megabytes takes a
    // while: that is done off the caller's way.
    try {
      std::thread([fd = in] { ::close(fd); }).detach();
      closer.fd = -1;
    } catch (const std::system_error&) {}
  }
  if (replaced && *replaced) known_end().reset();
  if (!replaced) {
    Status st_failed = replaced.failure();
    log_failure(st_failed, "Failed to write the history file " + hold.path.string());
    return st_failed;
  }
  return {};
}

void append_history_batch(json batch) {
  std::vector<json> one;
  one.push_back(std::move(batch));
  append_history_batches(std::move(one));
}

void append_history_batches(std::vector<json> batches) {
  if (batches.empty()) return;
  Status st;
  {
    Hold hold;
    // Stamped under the locks, so the file's order is the order of the timestamps.
    for (auto& batch : batches) {
      stamp(batch);
      remember_paths_in(batch);  // every source and output a record names
    }
    auto appended = append_in_place(hold, batches);
    if (!appended) st = appended.failure();
    else if (*appended == AppendRoute::Rewrite) {
      // No usable array to extend: read it as a rewrite does (an unusable file is set aside).
      known_end().reset();
      Loaded loaded = read_history_file(hold.path);
      for (auto& batch : batches) loaded.list.push_back(std::move(batch));
      st = write_history_file(hold.path, loaded.list, loaded.unusable);
    }
    // The flows that append go on either way.
    log_failure(st, "Failed to write the history file " + hold.path.string());
  }
}

}  // namespace qv
