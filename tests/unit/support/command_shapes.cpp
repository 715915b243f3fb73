/*
 * Walks a JSON value and a type description side by side and returns the first difference as text,
 * or an empty string when they agree. The public functions take the type from the caller or look
 * it up in the parsed table, then hand it to check, which recurses through lists, alternatives and
 * records. Type names go through check_named, which settles the built-in ones and resolves the
 * others under "types". The where text grows on the way down, so a message reads like
 * "value.items[2].name: not a text: 5".
 */
#include "unit/support/command_shapes.h"

#include <fstream>

namespace qv::testing {
namespace {

std::string check(const json& value, const json& type, const std::string& where, int depth);

std::string check_named(const json& value, const std::string& name, const std::string& where, int depth) {
  if (name == "text") return value.is_string() ? "" : where + ": not a text: " + value.dump();
  if (name == "number") return value.is_number() ? "" : where + ": not a number: " + value.dump();
  if (name == "boolean") return value.is_boolean() ? "" : where + ": not a boolean: " + value.dump();
  if (name == "null") return value.is_null() ? "" : where + ": not null: " + value.dump();
  if (name == "json") return "";
  const json& types = command_table_copy()["types"];
  auto it = types.find(name);
  if (it == types.end()) return where + ": no type " + name;
  // Following a name is the one step that raises depth, so a type that leads back to itself
  // without end stops with a message at depth 33 instead of overflowing the stack.
  return check(value, *it, where, depth + 1);
}

std::string check(const json& value, const json& type, const std::string& where, int depth) {
  if (depth > 32) return where + ": types nest too deep";
  if (type.is_string()) return check_named(value, type.get<std::string>(), where, depth);
  if (type.is_object() && type.size() == 1) {
    if (auto l = type.find("list"); l != type.end()) {
      if (!value.is_array()) return where + ": not a list: " + value.dump();
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto m = check(value[i], *l, where + "[" + std::to_string(i) + "]", depth); !m.empty()) return m;
      return "";
    }
    if (auto u = type.find("oneOf"); u != type.end() && u->is_array()) {
      // One fitting alternative is enough; when none fits, the mismatch of the first alternative
      // stands for them all.
      std::string first;
      for (const auto& t : *u) {
        auto m = check(value, t, where, depth);
        if (m.empty()) return "";
        if (first.empty()) first = m;
      }
      return first;
    }
    if (auto e = type.find("enum"); e != type.end() && e->is_array()) {
      for (const auto& name : *e)
        if (value == name) return "";
      return where + ": not one of " + e->dump() + ": " + value.dump();
    }
    if (auto r = type.find("record"); r != type.end() && r->is_object()) {
      if (!value.is_object()) return where + ": not an object: " + value.dump();
      for (const auto& [key, t] : r->items()) {
        // Keys of the value that the record doesn't list are never reported, whether or not it has
        // a "..." entry.
        if (key == "...") continue;
        // A key "size?" means that "size" may be absent; when present it must still fit its type,
        // so a null fails unless the type admits null.
        const bool optional = key.back() == '?';
        const std::string name = optional ? key.substr(0, key.size() - 1) : key;
        auto v = value.find(name);
        if (v == value.end()) {
          if (optional) continue;
          return where + ": no key " + name;
        }
        if (auto m = check(*v, t, where + "." + name, depth); !m.empty()) return m;
      }
      return "";
    }
  }
  return where + ": bad type " + type.dump();
}

// The pointer leads into the static table, so it stays valid after the return.
const json* find_named(const char* list, const std::string& name) {
  for (const auto& e : command_table_copy()[list])
    if (e.value("name", "") == name) return &e;
  return nullptr;
}

}  // namespace

const json& command_table_copy() {
  // Parsed on the first call and shared afterwards; a missing or malformed file makes json::parse
  // throw, and the next call then tries again.
  static const json table = [] {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/app-config/commands.json");
    return json::parse(in);
  }();
  return table;
}

std::string shape_mismatch(const json& value, const json& type) { return check(value, type, "value", 0); }

std::string answer_mismatch(const std::string& command, const json& answer) {
  const json* c = find_named("commands", command);
  if (!c) return "no command " + command + " in commands.json";
  if (!c->contains("answer")) return "command " + command + " has no answer type";
  return check(answer, c->at("answer"), command, 0);
}

std::string event_mismatch(const std::string& event, const json& payload) {
  const json* e = find_named("events", event);
  if (!e) return "no event " + event + " in commands.json";
  return check(payload, e->at("payload"), event, 0);
}

}  // namespace qv::testing
