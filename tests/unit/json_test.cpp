/*
 * Feeds tables of JSON values to the text writer, the boolean, number and string readers and the
 * parser, and compares each result with the expected one. The readers take an object and a key or
 * a list of keys, so the rows differ in what sits under "k" or in the keys offered. A value that
 * can't be used comes back as a plain boolean or an empty optional, not as an error.
 */
#include <gtest/gtest.h>

#include "core/json.h"

using namespace qv;

TEST(Json, NumberOutput) {
  struct Case {
    json v;
    const char* text;
  } cases[] = {
      {42, "42"},
      {42.0, "42.0"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {12.345678901234567, "12.345678901234567"},
      {json::number_unsigned_t(18446744073709551615ull), "18446744073709551615"},
      {json{{"b", 1}, {"a", 2.0}}, "{\"a\":2.0,\"b\":1}"},
  };
  // A whole double keeps its fraction, so 42.0 gives "42.0" while the integer 42 gives "42".
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.v), c.text);
  // Unlike json, which sorts its keys, ordered_json must come out in the order of insertion: "z"
  // before "a".
  ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(to_json_text(o), "{\"z\":1,\"a\":2}");
}

TEST(Json, BooleanReaders) {
  struct Case {
    json obj;
    bool unless_false, only_true, true_or_text;
  } cases[] = {
      {json::object(), true, false, false},  {{{"k", true}}, true, true, true},
      {{{"k", false}}, false, false, false}, {{{"k", nullptr}}, true, false, false},
      {{{"k", "true"}}, true, false, true},  {{{"k", "false"}}, true, false, false},
      {{{"k", 0}}, true, false, false},      {{{"k", 1}}, true, false, false},
      {json::array(), true, false, false},
  };
  // The text "true" tells the last two readers apart. The first answers true for anything but a
  // real false, even for 0 or an array.
  for (const auto& c : cases) {
    EXPECT_EQ(read_bool_unless_false(c.obj, "k"), c.unless_false) << c.obj.dump();
    EXPECT_EQ(read_bool_only_true(c.obj, "k"), c.only_true) << c.obj.dump();
    EXPECT_EQ(read_bool_true_or_text(c.obj, "k"), c.true_or_text) << c.obj.dump();
  }
}

TEST(Json, NumberReaders) {
  struct Case {
    json v;
    std::optional<double> n;
  } cases[] = {
      {2, 2.0},
      {2.5, 2.5},
      {"2.5", 2.5},
      {" 3 ", 3.0},
      {"1e2", 100.0},
      {"-1", -1.0},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"2.5MB", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(json{{"k", c.v}}, {"k"}), c.n) << c.v.dump();
  // Fallback names: the first key that holds a usable number wins.
  EXPECT_EQ(read_number(json{{"b", 7}}, {"a", "b"}), 7.0);
  EXPECT_EQ(read_number(json{{"a", "x"}, {"b", 7}}, {"a", "b"}), 7.0);
  EXPECT_EQ(read_string(json{{"b", "v"}}, {"a", "b"}), "v");
  EXPECT_EQ(read_string(json{{"a", 1}}, {"a"}), std::nullopt);
}

TEST(Json, Parse) {
  EXPECT_TRUE(parse_json("{\"a\":1}").has_value());
  EXPECT_FALSE(parse_json("{\"a\":").has_value());
  EXPECT_FALSE(parse_json("").has_value());
}
