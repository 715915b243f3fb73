#include "services/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ---------------------------------------------------------------- reading the array
// The file is read into one buffer and walked at its top level, so no copy of the
// whole text is ever held: each element's bytes are handed over where they lie.

constexpr std::size_t kChunk = 1024 * 1024;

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

// The first byte from `i` on that a walk inside an element stops at: a quote, or inside no text
// also a bracket or brace; `n` when there is none. Sixteen bytes are looked at a time.
std::size_t next_stop(const char* p, std::size_t i, std::size_t n, bool in_text) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i lower = _mm_set1_epi8(0x20);  // '[' | 0x20 is '{', ']' | 0x20 is '}'
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmpeq_epi8(v, quote);
    if (!in_text) {
      const __m128i folded = _mm_or_si128(v, lower);
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    }
    if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '"' || (!in_text && (c == '{' || c == '}' || c == '[' || c == ']'))) return i;
  }
  return n;
}

#if defined(__SSE2__)
// Which of 64 bytes are quotes, backslashes, opening and closing brackets (or braces).
struct Marks {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

Marks marks_of(const char* p) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), lower = _mm_set1_epi8(0x20);
  Marks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, lower);
    auto bits = [k](__m128i hit) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)) & 0xffffu) << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
  return m;
}

// Each bit the parity of the bits up to it: set inside a text, from its opening quote on.
std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

// Walks an element's bytes from `i` on, to just past its end (`closed`) or to `n`; false when
// its brackets do not match. The bytes before `i` back to the element's start stay readable.
bool walk_element(const char* p, std::size_t& i, std::size_t n, bool& in_string, std::string& stack, bool& closed) {
  closed = false;
  auto close_bracket = [&](char s) {
    if (stack.empty() || stack.back() != (s == '}' ? '{' : '[')) return false;
    stack.pop_back();
    return true;
  };
  for (;;) {
#if defined(__SSE2__)
    // Where no backslash is in 64 bytes nor just before them, every quote opens or closes a
    // text: the texts are marked at once and only the brackets outside them are looked at.
    while (!stack.empty() && i + 64 <= n) {
      const Marks m = marks_of(p + i);
      if (m.backslash || p[i - 1] == '\\') break;
      const std::uint64_t inside = prefix_xor(m.quote) ^ (in_string ? ~std::uint64_t{0} : 0);
      for (std::uint64_t brackets = (m.open | m.close) & ~inside; brackets; brackets &= brackets - 1) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(brackets));
        const char s = p[at];
        if (s == '{' || s == '[') {
          stack.push_back(s);
        } else {
          if (!close_bracket(s)) return false;
          if (stack.empty()) {
            in_string = false;
            i = at + 1;
            closed = true;
            return true;
          }
        }
      }
      in_string = (inside >> 63) != 0;
      i += 64;
    }
#endif
    // Stop by stop (a quote, or outside a text a bracket) through one block, or to the end.
    const std::size_t limit = !stack.empty() && i + 64 <= n ? i + 64 : n;
    while (i < limit) {
      i = next_stop(p, i, limit, in_string);
      if (i == limit) break;
      const char s = p[i++];
      if (in_string) {
        // A quote closes the text when an even run of backslashes stands before it.
        std::size_t run = i - 1;
        while (p[run - 1] == '\\') --run;
        if ((i - 1 - run) % 2 == 1) continue;
        in_string = false;
        if (stack.empty()) {
          closed = true;
          return true;
        }
      } else if (s == '"') {
        in_string = true;
      } else if (s == '{' || s == '[') {
        stack.push_back(s);
      } else {
        if (!close_bracket(s)) return false;
        if (stack.empty()) {
          closed = true;
          return true;
        }
      }
    }
    if (i == n) return true;
  }
}

// `on_element` (may be empty) gets each whole element's bytes and answers whether it is usable;
// the byte before them is readable too. They stay where they are until `release` (may be empty)
// is called, before the buffer moves or goes. A scalar at the very end counts as cut: its last
// digits may be missing.
Scan scan_array(int fd, const std::function<bool(std::string_view)>& on_element,
                const std::function<void()>& release = {}) {
  enum class St { Start, AfterOpen, ExpectElement, InElement, AfterElement, Closed };
  Scan out;
  St st = St::Start;
  std::string stack;  // open brackets of the current element
  bool in_string = false, scalar = false;
  std::size_t cap = kChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t n = 0;       // bytes in the buffer
  std::size_t i = 0;       // the next one to look at
  std::size_t seg = 0;     // where the current element starts
  std::uint64_t base = 0;  // the file offset of the buffer's first byte
  auto bad = [&] {
    if (release) release();
    out.shape = Shape::Bad;
    return out;
  };
  auto finish = [&](std::size_t end) -> bool {
    if (on_element && !on_element(std::string_view(buf.get() + seg, end - seg))) return false;
    ++out.elements;
    out.keep_to = base + end;
    st = St::AfterElement;
    return true;
  };
  auto begin = [&](std::size_t at, char c) -> bool {
    seg = at;
    stack.clear();
    in_string = scalar = false;
    if (c == '{' || c == '[') stack.push_back(c);
    else if (c == '"') in_string = true;
    else if (c == ']' || c == '}' || c == ',' || c == ':') return false;
    else scalar = true;
    st = St::InElement;
    return true;
  };
  for (;;) {
    // Kept: the element under way (or nothing), and one byte before it.
    std::size_t from = st == St::InElement ? seg : n;
    if (from > 0) --from;
    if (release && n > 0) release();
    if (from > 0) {
      std::memmove(buf.get(), buf.get() + from, n - from);
      base += from;
      n -= from;
      i -= from;
      seg = seg >= from ? seg - from : 0;
    }
    if (n == cap) {  // an element longer than the buffer
      auto wider = std::make_unique_for_overwrite<char[]>(cap * 2);
      std::memcpy(wider.get(), buf.get(), n);
      buf = std::move(wider);
      cap *= 2;
    }
    const ssize_t got = ::read(fd, buf.get() + n, cap - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return bad();
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
    const char* p = buf.get();
    while (i < n) {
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
          if (scalar) {
            if (is_space(c) || c == ',' || c == ']') {
              if (!finish(i)) return bad();
              continue;  // the delimiter is read again after the element
            }
            break;
          }
          {
            bool closed = false;
            if (!walk_element(p, i, n, in_string, stack, closed)) return bad();
            if (!closed) continue;
          }
          if (!finish(i)) return bad();
          continue;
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
      ++i;
    }
  }
  if (release) release();
  out.size = base + n;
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

namespace {

// Where `needle` (a quoted key: two or more bytes) first stands in `text` from `from` on. A record
// is mostly quotes and short keys: candidates are the places where both the key's first and
// last letters stand, sixteen at a time, and only those are compared.
std::size_t quoted_key_at(std::string_view text, std::size_t from, std::string_view needle) {
  if (from >= text.size() || needle.size() > text.size() - from) return std::string_view::npos;
  const char* p = text.data();
  const std::size_t n = text.size(), m = needle.size();
#if defined(__SSE2__)
  if (m >= 3) {
    const std::size_t last = m - 2;  // the key's last letter, the first at offset 1
    const __m128i first_letter = _mm_set1_epi8(needle[1]), last_letter = _mm_set1_epi8(needle[last]);
    for (; from + 16 + m <= n; from += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from + 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from + last));
      for (unsigned bits = static_cast<unsigned>(
               _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_letter), _mm_cmpeq_epi8(b, last_letter))));
           bits; bits &= bits - 1) {
        const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(bits));
        if (std::memcmp(p + at, needle.data(), m) == 0) return at;
      }
    }
  }
#endif
  const void* hit = ::memmem(p + from, n - from, needle.data(), m);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : std::string_view::npos;
}

}  // namespace

bool may_hold_text(std::string_view record, std::string_view key, const std::function<bool(std::string_view)>& wanted) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto find = [&](std::size_t from) { return quoted_key_at(record, from, quoted); };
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
  for (std::size_t at = quoted_key_at(record, 0, quoted); at != std::string_view::npos;) {
    std::size_t i = at + quoted.size();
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
    at = quoted_key_at(record, next, quoted);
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
