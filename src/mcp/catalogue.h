#pragma once
// The tool table: one entry a tool, with the definition tools/list shows (declared in
// app-config/commands.json) and the handler tools/call runs, so the two cannot disagree.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv::mcp {

using ToolHandler = Result<json> (*)(const json& arguments);

// An argument checked before the handler runs, as commands.json declares it.
struct ToolArgRule {
  std::string_view key;
  bool required;  // a string that must be present
  bool path;      // may not hold a NUL byte
};

struct Tool {
  std::string name;
  json definition;  // name, description and input schema
  ToolHandler handler;
  std::vector<ToolArgRule> rules;  // in declared order
};

// The server's tools, in the order tools/list shows them.
const std::vector<Tool>& mcp_tools();

// What tools/list answers: every tool's definition.
json mcp_tool_definitions();

// The tool named exactly `name` in `tools`, or null.
const Tool* find_tool(const std::vector<Tool>& tools, std::string_view name);

}  // namespace qv::mcp
