#pragma once
// The command bridge: one declarative table of the program's commands, the
// typed argument readers, and a transport-agnostic dispatcher.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

enum class ArgType { Text, OptText, Bool, OptBool, TextList, JsonList, Json, SmallNumber };

struct ArgSpec {
  std::string key;
  ArgType type;
};

// What a body sees: the application handle (null in tests and the tool server)
// and its arguments, already read: every declared key is present, an absent
// optional one as null.
struct CommandRequest {
  AppHandle* app = nullptr;
  std::string name;
  json args = json::object();
};

// A body's answer. Records with a declared member order are returned as
// ordered_json and reach the page in that order; everything else as json.
class CommandOutcome : public Result<json> {
 public:
  using Result<json>::Result;
  CommandOutcome(Result<json> r) : Result<json>(std::move(r)) {}  // NOLINT(google-explicit-constructor)
  CommandOutcome(const ordered_json& record)                      // NOLINT(google-explicit-constructor)
      : Result<json>(json(record)), wire_(record.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) {}
  // The JSON text of a successful answer, as sent to the page.
  std::string wire_text() const {
    return wire_ ? *wire_ : value().dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  std::optional<std::string> wire_;
};
using CommandHandler = std::function<CommandOutcome(const CommandRequest&)>;

struct CommandDef {
  std::string name;
  std::vector<ArgSpec> args;
  CommandHandler handler;
  bool on_calling_thread = false;  // answered before dispatch returns (get_machine_info)
};

const std::vector<CommandDef>& command_table();
const CommandDef* find_command(std::string_view name);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);
// The answer of a command whose body is not built yet.
extern const char* const kNotAvailableText;
CommandOutcome pending(const CommandRequest& req);

// Reads the arguments by the table's rules; the error is the bridge's rejection text.
Result<json> read_command_args(const CommandDef& def, const json& raw, bool bytes_payload = false);

// Reads the arguments and runs the body on the calling thread.
CommandOutcome run_command(const CommandDef& def, AppHandle* app, const json& raw, bool bytes_payload = false);

using Responder = std::function<void(CommandOutcome)>;

// Matches the name; false when it is not in the table (the caller then rejects
// with command_not_found_text). Otherwise the command runs as a task of the
// runtime (or at once for on_calling_thread commands) and `respond` is called
// exactly once, from any thread.
bool dispatch_command(AppHandle* app, const std::string& name, const json& args, bool bytes_payload,
                      Responder respond);

// Convenience for tests and hosts: the whole answer, synchronously.
CommandOutcome dispatch_sync(AppHandle* app, const std::string& name, const json& args);

}  // namespace qv
