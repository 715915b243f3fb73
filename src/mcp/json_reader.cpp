/*
 * Parses one JSON text by recursive descent into a json value, or gives an error text with the
 * byte column where reading stopped. One cursor moves forward over the text: value() looks at the
 * first byte and hands over to the routine for that kind, and arrays and objects call value()
 * again for what they hold. Each routine returns false after filling the Fault, and its callers
 * pass that straight up, so the first fault ends the parse. Once the value is read, only
 * whitespace may follow.
 */
#include "mcp/json_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/fs.h"

namespace qv::mcp {

namespace {

// The column is a count of bytes from the start of the text, so a character of several bytes moves
// it by more than one.
struct Fault {
  const char* what;
  size_t column;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Errors are reported at the consumed position (`at`) or one past it, the
  // byte being looked at (`peek_at`), capped at the end of the text.
  Fault at(const char* what) const { return {what, i_}; }
  // For a byte seen but not consumed: in "[1,]" the cursor is at 3 when the bracket is met, so the
  // trailing comma is reported at column 4. At the end of the text the cap keeps the column at the
  // text's length.
  Fault peek_at(const char* what) const { return {what, std::min(s_.size(), i_ + 1)}; }

  // False means the text is used up; callers test it before peek(), which does no bounds check of
  // its own.
  bool skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return i_ < s_.size();
  }
  char peek() const { return s_[i_]; }
  // The 0 given at the end matches no digit, sign, point or exponent letter, so number() can look
  // ahead without testing the bounds each time.
  int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }

  // Skips leading whitespace itself, and leaves the cursor just past the value on success. The
  // array, object, string and number routines expect their opening byte to be consumed already,
  // except for a number that starts with a digit.
  bool value(json& out, Fault& f) {
    if (!skip_ws()) {
      f = peek_at("EOF while parsing a value");
      return false;
    }
    char c = peek();
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull", f)) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!ident("rue", f)) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!ident("alse", f)) return false;
        out = false;
        return true;
      case '-': ++i_; return number(false, out, f);
      case '"': {
        ++i_;
        std::string str;
        if (!string(str, f)) return false;
        out = std::move(str);
        return true;
      }
      case '[': {
        // The budget starts at 128 and is refused on reaching 0, so 127 nested containers pass and
        // the 128th fails. It is given back once a container is read, so siblings do not add up;
        // this bounds the recursion on the call stack.
        if (--depth_ == 0) {
          f = peek_at("recursion limit exceeded");
          return false;
        }
        ++i_;
        bool ok = array(out, f);
        ++depth_;
        return ok;
      }
      case '{': {
        if (--depth_ == 0) {
          f = peek_at("recursion limit exceeded");
          return false;
        }
        ++i_;
        bool ok = object(out, f);
        ++depth_;
        return ok;
      }
      default:
        if (c >= '0' && c <= '9') return number(true, out, f);
        f = peek_at("expected value");
        return false;
    }
  }

  bool end(Fault& f) {
    if (skip_ws()) {
      f = peek_at("trailing characters");
      return false;
    }
    return true;
  }

 private:
  // Consumes a byte before comparing it, so "nux" fails at column 3, on the x itself.
  bool ident(const char* rest, Fault& f) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) {
        f = at("EOF while parsing a value");
        return false;
      }
      char c = s_[i_++];
      if (c != *p) {
        f = at("expected ident");
        return false;
      }
    }
    return true;
  }

  bool array(json& out, Fault& f) {
    out = json::array();
    bool first = true;
    for (;;) {
      if (!skip_ws()) {
        f = peek_at("EOF while parsing a list");
        return false;
      }
      char c = peek();
      if (c == ']') {
        ++i_;
        return true;
      }
      if (!first) {
        if (c != ',') {
          f = peek_at("expected `,` or `]`");
          return false;
        }
        ++i_;
        if (!skip_ws()) {
          f = peek_at("EOF while parsing a value");
          return false;
        }
        // Checked here because the loop's own test for the bracket would otherwise accept "[1,]"
        // as a finished list.
        if (peek() == ']') {
          f = peek_at("trailing comma");
          return false;
        }
      }
      first = false;
      json v;
      if (!value(v, f)) return false;
      out.push_back(std::move(v));
    }
  }

  bool object(json& out, Fault& f) {
    out = json::object();
    bool first = true;
    for (;;) {
      if (!skip_ws()) {
        f = peek_at("EOF while parsing an object");
        return false;
      }
      char c = peek();
      if (c == '}') {
        ++i_;
        return true;
      }
      if (!first) {
        if (c != ',') {
          f = peek_at("expected `,` or `}`");
          return false;
        }
        ++i_;
        if (!skip_ws()) {
          f = peek_at("EOF while parsing a value");
          return false;
        }
        c = peek();
        if (c == '}') {
          f = peek_at("trailing comma");
          return false;
        }
      }
      first = false;
      if (c != '"') {
        f = peek_at("key must be a string");
        return false;
      }
      ++i_;
      std::string key;
      if (!string(key, f)) return false;
      if (!skip_ws()) {
        f = peek_at("EOF while parsing an object");
        return false;
      }
      if (peek() != ':') {
        f = peek_at("expected `:`");
        return false;
      }
      ++i_;
      json v;
      if (!value(v, f)) return false;
      out[key] = std::move(v);  // a repeated key: the later value wins
    }
  }

  static int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits, upper or lower case, most significant first.
  bool hex4(unsigned& n, Fault& f) {
    if (i_ + 4 > s_.size()) {
      // With fewer than four bytes left the fault is put at the end of the text, even if one of
      // those bytes is not a hex digit.
      i_ = s_.size();
      f = at("EOF while parsing a string");
      return false;
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_val(s_[i_++]);
      if (v < 0) {
        f = at("invalid escape");
        return false;
      }
      n = (n << 4) | static_cast<unsigned>(v);
    }
    return true;
  }

  // Starts after the opening quote and consumes the closing one; object() uses it for keys as
  // well.
  bool string(std::string& out, Fault& f) {
    for (;;) {
      if (i_ >= s_.size()) {
        f = at("EOF while parsing a string");
        return false;
      }
      // Unsigned, so that bytes from 0x80 up are not taken for control characters by the test
      // below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        ++i_;
        f = at("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) {
        f = at("EOF while parsing a string");
        return false;
      }
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned n1;
          if (!hex4(n1, f)) return false;
          if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
            f = at("lone leading surrogate in hex escape");
            return false;
          }
          if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(out, n1);
            break;
          }
          if (i_ >= s_.size()) {
            f = at("EOF while parsing a string");
            return false;
          }
          if (s_[i_] != '\\') {
            ++i_;
            f = at("unexpected end of hex escape");
            return false;
          }
          ++i_;
          if (i_ >= s_.size()) {
            f = at("EOF while parsing a string");
            return false;
          }
          if (s_[i_] != 'u') {
            ++i_;
            f = at("unexpected end of hex escape");
            return false;
          }
          ++i_;
          unsigned n2;
          if (!hex4(n2, f)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) {
            f = at("lone leading surrogate in hex escape");
            return false;
          }
          // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
          // 0x10000 makes U+1F600.
          unsigned cp = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          if (cp > 0x10FFFF) {
            f = at("invalid unicode code point");
            return false;
          }
          append_utf8(out, cp);
          break;
        }
        default: f = at("invalid escape"); return false;
      }
    }
  }

  bool number(bool positive, json& out, Fault& f) {
    // For a negative number value() has consumed the minus sign, so the start steps back to
    // include it.
    size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) {
      f = at("EOF while parsing a value");
      return false;
    }
    char c = s_[i_++];
    bool is_float = false;
    if (c == '0') {
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at column 2.
      int n = peek_or_null();
      if (n >= '0' && n <= '9') {
        f = peek_at("invalid number");
        return false;
      }
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    } else {
      f = at("invalid number");
      return false;
    }
    if (peek_or_null() == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        ++i_;
        digit = true;
      }
      if (!digit) {
        f = i_ < s_.size() ? peek_at("invalid number") : peek_at("EOF while parsing a value");
        return false;
      }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      ++i_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
      if (i_ >= s_.size()) {
        f = at("EOF while parsing a value");
        return false;
      }
      char d = s_[i_++];
      if (!(d >= '0' && d <= '9')) {
        f = at("invalid number");
        return false;
      }
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    }
    // The copy gives the C conversion functions the terminating NUL that a string_view does not
    // promise.
    std::string text(s_.substr(start, i_ - start));
    // Whole numbers stay exact while they fit: up to 18446744073709551615 unsigned, and down to
    // -9223372036854775808 signed. Beyond that ERANGE sends them on to be read as a double, which
    // may round them.
    if (!is_float) {
      errno = 0;
      if (positive) {
        unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
        if (errno != ERANGE) {
          out = static_cast<std::uint64_t>(u);
          return true;
        }
      } else {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno != ERANGE && v != 0) {
          out = static_cast<std::int64_t>(v);
          return true;
        }
        if (errno != ERANGE && v == 0) {
          out = -0.0;
          return true;
        }  // "-0" reads as a float
      }
    }
    errno = 0;
    double d = std::strtod(text.c_str(), nullptr);
    // Only overflow is refused, as with 1e400; a number too small for a double is accepted as zero
    // or the tiny value strtod gives.
    if (std::isinf(d)) {
      f = at("number out of range");
      return false;
    }
    out = d;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 128;
};

}  // namespace

// The line is given as 1 whatever newlines the text holds, since they count as ordinary bytes in
// the column. On failure the partly filled value is dropped and only the error is returned.
Result<json> read_json_value(std::string_view text) {
  Reader r(text);
  json out;
  Fault f{"", 0};
  if (!r.value(out, f) || !r.end(f))
    return make_error(std::string(f.what) + " at line 1 column " + std::to_string(f.column));
  return out;
}

}  // namespace qv::mcp
