#include "services/history_scan.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace qv {
namespace history_scan {
namespace {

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

}  // namespace

Scan scan_array(int fd, const std::function<bool(std::string_view)>& on_element, const std::function<void()>& release) {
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

}  // namespace history_scan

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

// The key as it stands in a record, between its quotes.
std::string quoted_key(std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  return quoted.append("\"").append(key).append("\"");
}

}  // namespace

using history_scan::is_space;

bool may_hold_text(std::string_view record, std::string_view key, const std::function<bool(std::string_view)>& wanted) {
  const std::string quoted = quoted_key(key);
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
  const std::string quoted = quoted_key(key);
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

}  // namespace qv
