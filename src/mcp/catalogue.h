#pragma once
#include "core/json.h"

namespace qv::mcp {
// The three tool definitions, built afresh on every call.
json mcp_tool_definitions();
}  // namespace qv::mcp
