#pragma once
#include <string>
#include <vector>

namespace qv {
// True when any argument, the program's path included, is exactly "mcp", "--mcp" or "--mcp-server".
bool wants_mcp_server(const std::vector<std::string>& args);
}  // namespace qv
