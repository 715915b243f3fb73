#include "commands/history/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "commands/system/store_install.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/user_file.h"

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

// ---------------------------------------------------------------- reading the array
// The file is read in chunks and walked at its top level, so no copy of the
// whole text is ever held: each element's bytes are handed over on their own.

constexpr std::size_t kChunk = 256 * 1024;

enum class Shape {
  Empty,   // no file, or white space only
  Closed,  // a whole array
  Torn,    // the array stops short: a write was cut off
  Bad,     // anything else: not a history
};

struct Scan {
  Shape shape = Shape::Empty;
  std::uint64_t close_at = 0;  // Closed: offset of the closing bracket
  std::uint64_t keep_to = 0;   // just past the last whole element (or past '[' when none)
  std::uint64_t size = 0;
  std::size_t elements = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Inside a text from `i`: where its closing quote is, or `n` when the chunk ends first; `escape`
// tells that the byte at `i` is escaped, and carries a backslash at the chunk's end to the next.
// A quote closes the text when an even run of backslashes stands before it.
std::size_t text_end(const char* p, std::size_t i, std::size_t n, bool& escape) {
  if (escape) {
    escape = false;
    ++i;
  }
  while (i < n) {
    const void* quote = std::memchr(p + i, '"', n - i);
    const std::size_t at = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - p) : n;
    std::size_t run = at;
    while (run > i && p[run - 1] == '\\') --run;
    if (!quote) {
      escape = (at - run) % 2 == 1;
      return n;
    }
    if ((at - run) % 2 == 0) return at;
    i = at + 1;
  }
  return n;
}

// `on_element` (may be empty) gets each whole element's bytes and answers whether it
// is usable. A scalar at the very end counts as cut: its last digits may be missing.
Scan scan_array(int fd, const std::function<bool(std::string_view)>& on_element) {
  enum class St { Start, AfterOpen, ExpectElement, InElement, AfterElement, Closed };
  Scan out;
  St st = St::Start;
  std::string stack;  // open brackets of the current element
  bool in_string = false, escape = false, scalar = false;
  std::string current;
  std::string buf(kChunk, '\0');
  std::uint64_t base = 0;
  const bool collect = static_cast<bool>(on_element);
  auto bad = [&] {
    out.shape = Shape::Bad;
    return out;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bad();
    if (n == 0) break;
    const char* p = buf.data();
    std::size_t seg = 0;  // where the current element's bytes start in this chunk
    auto finish = [&](std::size_t end) -> bool {
      if (collect) {
        current.append(p + seg, end - seg);
        if (!on_element(current)) return false;
        current.clear();
      }
      ++out.elements;
      out.keep_to = base + end;
      st = St::AfterElement;
      return true;
    };
    auto begin = [&](std::size_t i, char c) -> bool {
      seg = i;
      stack.clear();
      in_string = escape = scalar = false;
      if (c == '{' || c == '[') stack.push_back(c);
      else if (c == '"') in_string = true;
      else if (c == ']' || c == '}' || c == ',' || c == ':') return false;
      else scalar = true;
      st = St::InElement;
      return true;
    };
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const char c = p[i];
      switch (st) {
        case St::Start:
          if (is_space(c)) break;
          if (c != '[') return bad();
          st = St::AfterOpen;
          out.keep_to = base + i + 1;
          break;
        case St::AfterOpen:
          if (is_space(c)) break;
          if (c == ']') {
            out.close_at = base + i;
            st = St::Closed;
            break;
          }
          if (!begin(i, c)) return bad();
          break;
        case St::ExpectElement:
          if (is_space(c)) break;
          if (!begin(i, c)) return bad();
          break;
        case St::InElement:
          if (in_string) {
            // Most of a record is text: on to its closing quote at once.
            const std::size_t end = text_end(p, i, static_cast<std::size_t>(n), escape);
            if (end == static_cast<std::size_t>(n)) {
              i = end - 1;
              break;
            }
            i = end;
            in_string = false;
            if (stack.empty() && !finish(i + 1)) return bad();
          } else if (scalar) {
            if (is_space(c) || c == ',' || c == ']') {
              if (!finish(i)) return bad();
              --i;  // the delimiter is read again after the element
            }
          } else if (c == '"') {
            in_string = true;
          } else if (c == '{' || c == '[') {
            stack.push_back(c);
          } else if (c == '}' || c == ']') {
            if (stack.empty() || stack.back() != (c == '}' ? '{' : '[')) return bad();
            stack.pop_back();
            if (stack.empty() && !finish(i + 1)) return bad();
          }
          break;
        case St::AfterElement:
          if (is_space(c)) break;
          if (c == ',') st = St::ExpectElement;
          else if (c == ']') {
            out.close_at = base + i;
            st = St::Closed;
          } else return bad();
          break;
        case St::Closed:
          if (!is_space(c)) return bad();
          break;
      }
    }
    if (st == St::InElement && collect) current.append(p + seg, static_cast<std::size_t>(n) - seg);
    base += static_cast<std::uint64_t>(n);
  }
  out.size = base;
  if (st == St::Start) out.shape = Shape::Empty;
  else if (st == St::Closed) out.shape = Shape::Closed;
  else out.shape = Shape::Torn;
  return out;
}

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
  if (!text) return make_error(text.error());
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
  if (!text) return make_error(text.error());
  const off_t end = static_cast<off_t>(at + text->size());
  Status st_write = pwrite_all(fd, *text, static_cast<off_t>(at));
  if (st_write && st.st_size > end && ::ftruncate(fd, end) != 0) st_write = make_error(os_error_text(errno));
  if (st_write && ::fsync(fd) != 0) st_write = make_error(os_error_text(errno));
  if (!st_write) {
    // Put the bracket back where it was; should even that fail, the next read drops the cut tail.
    if (::ftruncate(fd, static_cast<off_t>(at)) == 0 && pwrite_all(fd, "]", static_cast<off_t>(at))) (void)::fsync(fd);
    return make_error(st_write.error());
  }
  struct stat after {};
  if (::fstat(fd, &after) == 0)
    known_end() = KnownEnd{identity_of(after), static_cast<std::uint64_t>(end - 1), true, true};
  return AppendRoute::Done;
}

// The output of a streamed edit: writes gathered into chunks, the first error kept.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) { buf_.reserve(kChunk); }
  void put(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kChunk) flush();
    if (bytes.size() >= kChunk) {
      if (st_) st_ = write_all(fd_, bytes);
    } else {
      buf_.append(bytes);
    }
  }
  Status finish() {
    flush();
    return st_;
  }

 private:
  void flush() {
    if (st_ && !buf_.empty()) st_ = write_all(fd_, buf_);
    buf_.clear();
  }
  int fd_;
  std::string buf_;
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

bool may_hold_text(std::string_view record, std::string_view key, const std::function<bool(std::string_view)>& wanted) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  // memmem: a record is mostly quotes, which a search led by its first byte stops at each time.
  auto find = [&](std::size_t from) -> std::size_t {
    if (from >= record.size()) return std::string_view::npos;
    const void* hit = ::memmem(record.data() + from, record.size() - from, quoted.data(), quoted.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - record.data()) : std::string_view::npos;
  };
  for (std::size_t at = find(0); at != std::string_view::npos; at = find(at + 1)) {
    std::size_t i = at + quoted.size();
    while (i < record.size() && is_space(record[i])) ++i;
    if (i >= record.size() || record[i] != ':') continue;  // a value that reads like the key
    ++i;
    while (i < record.size() && is_space(record[i])) ++i;
    if (i >= record.size() || record[i] != '"') continue;  // not a text
    const std::size_t start = ++i;
    while (i < record.size() && record[i] != '"' && record[i] != '\\') ++i;
    if (i >= record.size() || record[i] == '\\') return true;  // escaped: only a parse tells
    if (wanted(record.substr(start, i - start))) return true;
  }
  return false;
}

bool may_hold_literal(std::string_view record, std::string_view key, std::string_view literal) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (const void* hit = ::memmem(record.data(), record.size(), quoted.data(), quoted.size()); hit;) {
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - record.data()) + quoted.size();
    const std::size_t next = i;
    while (i < record.size() && is_space(record[i])) ++i;
    if (i < record.size() && record[i] == ':') {
      ++i;
      while (i < record.size() && is_space(record[i])) ++i;
      const std::size_t end = i + literal.size();
      if (record.substr(i, literal.size()) == literal &&
          (end == record.size() || is_space(record[end]) || record[end] == ',' || record[end] == '}' ||
           record[end] == ']'))
        return true;
    }
    hit = next < record.size() ? ::memmem(record.data() + next, record.size() - next, quoted.data(), quoted.size())
                               : nullptr;
  }
  return false;
}

Status edit_history_records(const std::function<bool(std::string_view)>& pick,
                            const std::function<bool(json&)>& change) {
  Hold hold;
  const int in = ::open(hold.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {};  // nothing to edit; a missing or unreadable file reads as empty
  struct InCloser {
    int fd;
    ~InCloser() { ::close(fd); }
  } closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto replaced = UserFile(hold.path).write_with([&](int out) -> Result<bool> {
    Sink sink(out);
    bool changed = false;
    std::size_t n = 0;
    std::string anew;
    Scan scan = scan_array(in, [&](std::string_view bytes) {
      sink.put(n++ ? "," : "[");
      if (pick(bytes)) {
        auto record = parse_json(bytes);
        if (!record) return false;  // not a history: no reader sees these records either
        if (change(*record)) {
          try {
            anew = to_json_text(*record);
          } catch (const std::exception&) { return false; }
          sink.put(anew);
          changed = true;
          return true;
        }
      }
      sink.put(bytes);  // as it was, byte for byte
      return true;
    });
    if (scan.shape == Shape::Bad || !changed) return false;
    if (n == 0) sink.put("[");
    sink.put("]");
    if (scan.shape == Shape::Torn) report_torn(identity_of(st), scan);
    if (Status done = sink.finish(); !done) return make_error(done.error());
    return true;
  });
  if (replaced && *replaced) known_end().reset();
  if (!replaced) {
    Status st_failed = make_error(replaced.error());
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
    for (auto& batch : batches) stamp(batch);
    auto appended = append_in_place(hold, batches);
    if (!appended) st = make_error(appended.error());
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
