/*
 * Compares whole arguments with letter case, so "--mcp=1" does not count.
 */
#include "startup/entry.h"

namespace qv {
bool wants_mcp_server(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "mcp" || a == "--mcp" || a == "--mcp-server") return true;
  return false;
}
}  // namespace qv
