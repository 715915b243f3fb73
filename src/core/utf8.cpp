// UTF-8 text: checked, mended, lower-cased.
#include "core/fs.h"

#include <locale.h>
#include <wctype.h>

namespace qv {

// Each broken byte becomes three bytes in the sanitized copy, so the copy equals `s` exactly when
// nothing had to be replaced. A U+FFFD already in the text is valid and passes.
bool is_valid_utf8(const std::string& s) { return sanitize_utf8(s) == s; }

std::string sanitize_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  // Steps over one byte only, so reading resumes at the very next one: E2 82 41 gives two
  // replacement characters and then "A".
  auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      bad();
      continue;
    }
    if (i + len > n) {
      bad();
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok) {
      // Well-formed bits can still be invalid: overlong forms (C0 AF would be 0x2F), values past
      // 0x10FFFF, and surrogates (ED A0 80 would be 0xD800).
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      bad();
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

// Encodes by size, six bits to each continuation byte: 0x20AC becomes E2 82 AC. Surrogates and
// values past 0x10FFFF are not checked, so the caller has to rule them out.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // Length 1 here means a byte that starts no sequence; it is copied unchanged, not replaced as
    // sanitize_utf8 does.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 1 || i + len > n) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    // Created once and kept for the whole process, so the result does not depend on the locale the
    // program has set. If it cannot be created, only ASCII letters are lowered.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    unsigned lo = utf8 ? static_cast<unsigned>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    // The lower-case form may need a different number of bytes, so offsets into `s` need not fit
    // the result.
    append_utf8(out, lo);
    i += len;
  }
  return out;
}

}  // namespace qv
