#pragma once
// JSON conventions: objects built key by key use `json` (keys in byte order);
// records with a declared member order use `ordered_json`.
// Option readers are lenient: a key of the wrong type counts as absent.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Serialises with integers as integers and other numbers in the shortest
// round-trip form that always carries a "." or an exponent (42.0).
std::string to_json_text(const json& value);
std::string to_json_text(const ordered_json& value);

// Looks up the first of `keys` that is present (any type, null included) in an object.
const json* find_key(const json& obj, std::initializer_list<std::string_view> keys);
// The member `key` of an object (any type, null included); none when absent or `obj` is no object.
const json* find_member(const json& obj, std::string_view key);

// true unless the value is JSON false (absent or any other type: true).
bool read_bool_unless_false(const json& obj, std::string_view key);
// true only when the value is JSON true.
bool read_bool_only_true(const json& obj, std::string_view key);
// true when the value is JSON true or the text "true".
bool read_bool_true_or_text(const json& obj, std::string_view key);
// A bool when the value is a JSON boolean, else none.
std::optional<bool> read_opt_bool(const json& obj, std::string_view key);

// A number, or a text that parses whole as a number (surrounding blanks allowed).
std::optional<double> read_number(const json& obj, std::initializer_list<std::string_view> keys);
std::optional<double> number_from_value(const json& v);
// A non-negative integer JSON number, else none.
std::optional<std::uint64_t> read_unsigned(const json& obj, std::string_view key);
// A string value, else none; the first present key of `keys` that holds a string wins.
std::optional<std::string> read_string(const json& obj, std::initializer_list<std::string_view> keys);

// Parses text; none on any syntax error.
std::optional<json> parse_json(std::string_view text);

}  // namespace qv
