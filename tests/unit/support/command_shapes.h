#pragma once
// Checks answers and event payloads against the types in app-config/commands.json, the file the
// page's bridge types are generated from.
#include <string>

#include "core/json.h"

namespace qv::testing {

// "" when `value` has the form of `type` (a type of commands.json); else where and how it differs.
// A type the file does not define is a mismatch too.
std::string shape_mismatch(const json& value, const json& type);
// The same for the answer of `command`, or for the payload of `event`; a name the file lacks is a mismatch.
std::string answer_mismatch(const std::string& command, const json& answer);
std::string event_mismatch(const std::string& event, const json& payload);

// The parsed app-config/commands.json.
const json& command_table_copy();

}  // namespace qv::testing
