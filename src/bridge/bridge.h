#pragma once
// The command bridge: one declarative table of the program's commands, the
// typed argument readers, and a transport-agnostic dispatcher.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "core/json.h"
#include "core/result.h"

namespace qv {

struct CommandDef {
  std::string name;
  std::vector<ArgSpec> args;
  CommandHandler handler;
  bool on_calling_thread = false;  // answered before dispatch returns (get_machine_info)
};

// Every command of app-config/commands.json, in its order, with its handler.
const std::vector<CommandDef>& command_table();
const CommandDef* find_command(std::string_view name);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

// Reads the arguments by the table's rules; the error is the bridge's rejection text.
Result<json> read_command_args(const CommandDef& def, const json& raw, bool bytes_payload = false);

// Reads the arguments and runs the body on the calling thread.
CommandOutcome run_command(const CommandDef& def, AppHandle* app, const json& raw, bool bytes_payload = false);

// A failed command as every transport hands it to the page: the JSON text of {"kind", "text"}, so
// the page decides on the kind and shows the text.
std::string error_wire_text(const Error& error);

using Responder = std::function<void(CommandOutcome)>;

// Matches the name; false when it is not in the table (the caller then rejects
// with command_not_found_text). Otherwise the command runs as a task of the
// runtime (or at once for on_calling_thread commands) and `respond` is called
// exactly once, from any thread.
bool dispatch_command(AppHandle* app, const std::string& name, const json& args, bool bytes_payload, Responder respond);

// Convenience for tests and hosts: the whole answer, synchronously.
CommandOutcome dispatch_sync(AppHandle* app, const std::string& name, const json& args);

}  // namespace qv
