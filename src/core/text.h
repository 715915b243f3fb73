#pragma once
// Small text jobs shared by every layer: trimming, percent-decoding and
// reading plain decimal numbers.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// ASCII white space, as isspace() sees it in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(unsigned cp);
// `text` without Unicode white space at either end (the byte-order mark is not
// white space). A broken UTF-8 sequence counts as a character that is not.
std::string_view trim_unicode_space(std::string_view text);

// What a "%" that is not followed by two hex digits, or an escaped NUL, does.
enum class PercentRule {
  Lenient,  // the "%" stays as it is, and "%00" gives a NUL byte like any other escape
  Strict,   // the whole text is refused
};

// "%XX" becomes the byte XX (hex digits of either case); everything else is kept.
// None only under the strict rule.
std::optional<std::string> percent_decode(std::string_view text, PercentRule rule);

// Decimal digits after one optional "+", and nothing else, at most `max`. None
// for anything else: an empty text, a "-", blanks, other characters, overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
// The same within 32 bits.
inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The longest text a message quotes from its input (a path, a name) before it is shortened.
inline constexpr std::size_t kQuotedTextMax = 1024;
// `text` as a message quotes it: whole up to `max` bytes, else its start and its end (UTF-8
// characters kept whole) with "…" between, within `max` bytes.
std::string shortened_for_message(std::string_view text, std::size_t max = kQuotedTextMax);
// A path or file name as a failure text names it: in double quotes, shortened as above, so
// that the error log can tell the whole name from the words around it ("Cannot open file
// \"2025-03-14 Anna.heic\": ..."). Every failure text that names a file uses this.
std::string quoted_name(std::string_view name);

}  // namespace qv
