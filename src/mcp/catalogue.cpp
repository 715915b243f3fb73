/*
 * Builds the tool list from the declared table, joining each declaration to the function that runs
 * it. Listing the definitions and looking up a name both work from that one list, which keeps the
 * declared order.
 */
#include "mcp/catalogue.h"

#include "mcp/tools.h"
#include "tool_catalogue.h"

namespace qv::mcp {

namespace {

constexpr NamedHandler<ToolHandler, commands_json::tools> kHandlers[] = {
    {"compress_media", compress_media},
    {"get_media_info", get_media_info},
    {"batch_compress", batch_compress},
};
static_assert(commands_json::every_tool_has_one_handler<kHandlers>());

std::vector<Tool> build_tools() {
  std::vector<Tool> tools;
  for (const commands_json::Tool& t : commands_json::tools) {
    std::vector<ToolArgRule> rules;
    // ToolArgRule holds the key as a view, so the declared text has to outlive the tools.
    for (const commands_json::ToolArg& a : t.args) rules.push_back({a.key, a.required, a.path});
    tools.push_back(Tool{std::string(t.name), json::parse(t.definition), handler_of(kHandlers, t.name), rules});
  }
  return tools;
}
}  // namespace

const std::vector<Tool>& mcp_tools() {
  // Built on the first call and not changed afterwards, so pointers that find_tool gives into it
  // stay valid.
  static const std::vector<Tool> tools = build_tools();
  return tools;
}

json mcp_tool_definitions() {
  json out = json::array();
  for (const Tool& t : mcp_tools()) out.push_back(t.definition);
  return out;
}

const Tool* find_tool(const std::vector<Tool>& tools, std::string_view name) {
  for (const Tool& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace qv::mcp
