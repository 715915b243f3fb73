/*
 * Takes a command call from the page by name, checks its JSON arguments against the command table
 * and hands the handler's outcome to a responder. dispatch_command finds the definition, then
 * calls run_command either at once or on a blocking task of the runtime. run_command reads the
 * arguments first, so a handler only sees values that passed the table's rules. A bad argument or
 * a thrown exception becomes an ordinary error outcome, and the responder still gets its answer.
 */
#include "bridge/bridge.h"

#include <exception>
#include <future>

#include "core/fs.h"
#include "core/runtime.h"
#include "services/known_names.h"

namespace qv {

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string error_wire_text(const Error& error) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default strict handler,
  // dump would throw on an error text that carries such bytes, for instance from a file name.
  return json{{"kind", error_kind_name(error.kind)}, {"text", error.text}}.dump(-1, ' ', false,
                                                                                json::error_handler_t::replace);
}

// Matches the exact name, case included. The pointer leads into the static table, so it stays
// valid after the call and may be carried into a task.
const CommandDef* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// Descriptions in the style of a typed JSON reader.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the number 5 where a text is due, this gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// Reads one present value; answers the reason when it cannot.
std::optional<std::string> check_value(ArgType t, const json& v) {
  switch (t) {
    case ArgType::Text:
    case ArgType::OptText:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case ArgType::Bool:
    case ArgType::OptBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case ArgType::TextList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // The reason describes the first element that is not a string, not the list: ["a", 5] is
      // rejected for its integer `5`.
      for (const auto& e : v)
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case ArgType::JsonList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      return std::nullopt;
    case ArgType::Json: return std::nullopt;
    case ArgType::SmallNumber:
      // The unsigned case comes first because is_number_integer is also true for unsigned values.
      // Reading a huge unsigned number as int64 could wrap it, while here 255 passes and 256 is
      // refused.
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > 255) return "invalid value: integer `" + v.dump() + "`, expected u8";
        return std::nullopt;
      }
      // Negative numbers arrive here, so -1 gets the range message. A float such as 3.0 matches
      // neither branch and is refused for its type.
      if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || i > 255) return "invalid value: integer `" + v.dump() + "`, expected u8";
        return std::nullopt;
      }
      return invalid_type(v, "u8");
  }
  return std::nullopt;
}

// A text, or any text of a list, holding a NUL byte.
bool holds_nul_text(const json& v) {
  if (v.is_string()) return holds_nul(v.get_ref<const std::string&>());
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string() && holds_nul(e.get_ref<const std::string&>())) return true;
  return false;
}

}  // namespace

// Builds a new object from the declared keys only, so extra keys from the page never reach the
// handler. The first bad argument ends the reading. A payload that is not an object counts as one
// in which each key is missing.
Result<json> read_command_args(const CommandDef& def, const json& raw, bool bytes_payload) {
  json out = json::object();
  for (const auto& a : def.args) {
    auto fail = [&](const std::string& reason) {
      return make_error("invalid args `" + a.key + "` for command `" + def.name + "`: " + reason);
    };
    // This check sits inside the loop, so a command that declares no arguments accepts a bytes
    // payload.
    if (bytes_payload)
      return fail("command " + def.name + " expected a value for key " + a.key +
                  " but the IPC call used a bytes payload");
    const json* v = nullptr;
    if (raw.is_object()) {
      auto it = raw.find(a.key);
      if (it != raw.end()) v = &*it;
    }
    if (!v) {
      if (optional_arg_type(a.type)) {
        // An absent optional argument is written as null, so the handler finds the key whether the
        // page left it out or sent null.
        out[a.key] = nullptr;
        continue;
      }
      return fail("command " + def.name + " missing required key " + a.key);
    }
    // Null for a required argument of another type falls through to check_value, which answers
    // with "invalid type: null".
    if (v->is_null()) {
      if (optional_arg_type(a.type) || a.type == ArgType::Json) {
        out[a.key] = nullptr;
        continue;
      }
    }
    if (auto reason = check_value(a.type, *v)) return fail(*reason);
    // Runs after the type check and before remember_path, so a path with a NUL byte is refused
    // without being remembered.
    if (a.path && holds_nul_text(*v)) return fail(kNulInPathText);
    // A path the page hands over is a name the error log must never carry.
    if (a.path && v->is_string()) remember_path(v->get_ref<const std::string&>());
    if (a.path && v->is_array())
      for (const auto& e : *v)
        if (e.is_string()) remember_path(e.get_ref<const std::string&>());
    out[a.key] = *v;
  }
  return out;
}

// The handler's exceptions are caught here because its outcome must still reach the responder.
// Otherwise dispatch_sync would have no value to wait for.
CommandOutcome run_command(const CommandDef& def, AppHandle* app, const json& raw, bool bytes_payload) {
  auto args = read_command_args(def, raw, bytes_payload);
  if (!args) return args.failure();
  CommandRequest req{app, def.name, std::move(*args)};
  try {
    return def.handler(req);
  } catch (const std::exception& e) { return make_error(std::string("internal error: ") + e.what()); } catch (...) {
    return make_error("internal error");
  }
}

bool dispatch_command(AppHandle* app, const std::string& name, const json& args, bool bytes_payload,
                      Responder respond) {
  const CommandDef* def = find_command(name);
  if (!def) return false;
  if (def->on_calling_thread) {
    respond(run_command(*def, app, args, bytes_payload));
    return true;
  }
  // The task can outlive this call, so it copies args and the name is no longer needed. def may be
  // held as a plain pointer because the table is never destroyed or changed while the program runs
  // normally.
  Runtime::global().spawn_blocking([def, app, args, bytes_payload, respond = std::move(respond)] {
    respond(run_command(*def, app, args, bytes_payload));
  });
  return true;
}

CommandOutcome dispatch_sync(AppHandle* app, const std::string& name, const json& args) {
  // std::function needs a copyable callable and std::promise can only be moved, so the lambda
  // shares the promise through a shared_ptr.
  auto done = std::make_shared<std::promise<CommandOutcome>>();
  auto fut = done->get_future();
  if (!dispatch_command(app, name, args, false, [done](CommandOutcome o) { done->set_value(std::move(o)); }))
    return make_error(command_not_found_text(name));
  // Blocks until the responder has run. For a command answered on the calling thread the value is
  // already set by now.
  return fut.get();
}

}  // namespace qv
