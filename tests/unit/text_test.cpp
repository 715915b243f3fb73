#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.h"

using namespace qv;

TEST(Text, Trim) {
  struct Case {
    std::string in;
    std::string chars;
    std::string out;
  } cases[] = {
      {"  a b \t", std::string(kAsciiSpace), "a b"},
      {"\f\v\r\n x \n", std::string(kAsciiSpace), "x"},
      {"", std::string(kAsciiSpace), ""},
      {" \t\r\n", std::string(kAsciiSpace), ""},
      {"\f5\v", " \t\r\n", "\f5\v"},  // a narrower set keeps the rest
      {"\t bytes=0-1 \t", " \t", "bytes=0-1"},
      {"\r\nid\r\n", " \t\r\n", "id"},
      {std::string("\0a\0", 3), std::string(kAsciiSpace), std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.chars), c.out) << "[" << c.in << "]";
}

TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\v\f\r\n x y \n", "x y"},
      {"\xC2\xA0\xE3\x80\x80id\xE2\x80\xA8\xC2\x85", "id"},  // no-break, ideographic, line separator, NEL
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                    // the byte-order mark is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                    // nor is the zero-width space
      {" \xFF ", "\xFF"},                                    // a broken sequence is kept
      {" \xE3\x80", "\xE3\x80"},                             // cut short at the end
      {"\xE2\x80\x83", ""},
      {"\t\r\n\v\f x y \x0b", "x y"},
      {"\xe2\x80\x8a"
       "b\xc2\x85",
       "b"},  // U+200A, U+0085
      {"\xc3\xa9 \xc3\xa9", "\xc3\xa9 \xc3\xa9"},
      {" \xe1\x9a\x80 ", ""},  // U+1680 alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << "[" << c.in << "]";
}

TEST(Text, PercentDecodeUnderBothRules) {
  const std::string none = "<none>";
  struct Case {
    std::string in, lenient, strict;
  } cases[] = {
      {"/a%20b", "/a b", "/a b"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a%2", "a%2", none},  // too short at the end
      {"a%", "a%", none},
      {"%zz", "%zz", none},
      {"%4G", "%4G", none},
      {"%%41", "%A", none},     // the first % stays, the escape after it decodes
      {"%2541", "%41", "%41"},  // decoded once only
      {"a%00b", std::string("a\0b", 3), none},
  };
  for (const auto& c : cases) {
    auto lenient = percent_decode(c.in, PercentRule::Lenient);
    auto strict = percent_decode(c.in, PercentRule::Strict);
    ASSERT_TRUE(lenient.has_value()) << c.in;
    EXPECT_EQ(*lenient, c.lenient) << c.in;
    EXPECT_EQ(strict.value_or(none), c.strict) << c.in;
  }
}

TEST(Text, ParseUnsigned) {
  const std::uint64_t u64max = 18446744073709551615ull;
  struct Case {
    std::string in;
    std::uint64_t max;
    std::optional<std::uint64_t> out;
  } cases[] = {
      {"0", u64max, 0},
      {"007", u64max, 7},
      {"+42", u64max, 42},
      {"18446744073709551615", u64max, u64max},
      {"18446744073709551616", u64max, std::nullopt},
      {"99999999999999999999999", u64max, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
      {"", u64max, std::nullopt},
      {"+", u64max, std::nullopt},
      {"++1", u64max, std::nullopt},
      {"-1", u64max, std::nullopt},
      {" 1", u64max, std::nullopt},
      {"1 ", u64max, std::nullopt},
      {"1.0", u64max, std::nullopt},
      {"0x10", u64max, std::nullopt},
      {"\xd9\xa3", u64max, std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.in, c.max), c.out) << "[" << c.in << "]";
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("+720"), 720u);
}
