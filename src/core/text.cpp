/*
 * Trims, decodes, parses and shortens text without consulting a locale or keeping state between
 * calls. The Unicode trim walks the text by code points, while percent-decoding and number reading
 * go byte by byte and answer nullopt for input they refuse. The two trims return views into the
 * caller's text, so that text must outlive them; the other functions return values of their own.
 */
#include "core/text.h"

#include <utility>

namespace qv {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point starting at `i` and its length; a broken sequence counts as one byte of U+FFFD.
std::pair<unsigned, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte, or 0xF8
  // and above.
  const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so a character that begins right after it is still read.
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

bool is_unicode_space(unsigned cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = code_point_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  // Forwards again, so a multi-byte space at the end is recognised whole.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = code_point_at(text, i);
    i += len;
    // White space inside the text moves `end` only once something else follows it; a trailing run
    // never does.
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto b = text.find_first_not_of(chars);
  // Text made of `chars` alone must stop here: substr() throws when it starts at npos.
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

std::optional<std::string> percent_decode(std::string_view text, PercentRule rule) {
  const bool strict = rule == PercentRule::Strict;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    const char c = static_cast<char>(hi * 16 + lo);
    if (hi < 0 || lo < 0 || (strict && c == '\0')) {
      if (strict) return std::nullopt;
      // Only the "%" is consumed, so what follows is read afresh: "%4%41" gives "%4A".
      out.push_back('%');
      continue;
    }
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap. With the 32-bit maximum 4294967295 and v =
    // 429496729, a last digit 5 passes (the limit is 429496729) and a 6 is refused (429496728).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string shortened_for_message(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::string_view mark = "\u2026";
  const std::size_t room = max > mark.size() ? max - mark.size() : 0;
  // With max 1024 and the 3-byte mark, room is 1021: 510 bytes of head and 511 of tail, before the
  // cuts move outwards to character borders.
  std::size_t head = room / 2, tail = text.size() - (room - head);
  // No cut inside a character: a continuation byte stays with the byte it belongs to.
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  return std::string(text.substr(0, head)) + std::string(mark) + std::string(text.substr(tail));
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  return out.append(shortened_for_message(name)).append("\"");
}

}  // namespace qv
