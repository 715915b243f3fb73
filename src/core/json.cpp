/*
 * Reads loosely typed options out of JSON objects and wraps parsing and serialising. The readers
 * look a key up through find_member, which answers null for a non-object, then test the value's
 * type before get, so a wrong type yields the default or none instead of an exception.
 */
#include "core/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace qv {

// dump throws when a string in the value is not valid UTF-8.
std::string to_json_text(const json& value) { return value.dump(); }
std::string to_json_text(const ordered_json& value) { return value.dump(); }

const json* find_key(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (auto k : keys) {
    auto it = obj.find(std::string(k));
    // Points into obj, so it is valid only while obj lives and the member is not removed.
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

const json* find_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool read_bool_unless_false(const json& obj, std::string_view key) {
  const json* v = find_member(obj, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

bool read_bool_only_true(const json& obj, std::string_view key) {
  const json* v = find_member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool read_bool_true_or_text(const json& obj, std::string_view key) {
  const json* v = find_member(obj, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get<std::string>() == "true";
}

std::optional<bool> read_opt_bool(const json& obj, std::string_view key) {
  const json* v = find_member(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<double> number_from_value(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  const std::string t(trim(s, " \t\r\n"));
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Refuses overflow such as "1e999" and trailing text such as "12px", where end stops at the p.
  // "0x1F" passes here as 31 and is refused by the character check below.
  if (errno == ERANGE || end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  // strtod accepts hex and "inf"/"nan"; numeric text means decimal digits only.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  return d;
}

std::optional<double> read_number(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return std::nullopt;
  for (auto k : keys) {
    const json* v = find_member(obj, k);
    if (!v) continue;
    // An unusable value does not end the search: with keys a and b, {"a": "x", "b": 3} gives 3.
    if (auto d = number_from_value(*v)) return d;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_unsigned(const json& obj, std::string_view key) {
  const json* v = find_member(obj, key);
  // Floats are refused even when whole, so 5.0 gives none.
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; this branch takes negative ones and
  // values built in code from signed integers.
  auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> read_string(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return std::nullopt;
  for (auto k : keys) {
    const json* v = find_member(obj, k);
    if (v && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

std::optional<json> parse_json(std::string_view text) {
  // The false turns exceptions off; a syntax error then comes back as a discarded value.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace qv
