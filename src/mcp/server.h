#pragma once
// The tool-protocol server: JSON-RPC 2.0, one message per line, on stdin/stdout.
// Never touches GTK or X11; nothing but reply lines reaches stdout.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv {

void run_mcp_server();

namespace mcp {

// One reply (without its line feed), or none, for one trimmed non-empty line.
std::optional<std::string> handle_message(std::string_view line);

// Reads lines from `in` and writes replies to `out` until input ends, a read
// fails or a line is not valid UTF-8.
void mcp_serve_stdio(std::FILE* in, std::FILE* out);

}  // namespace mcp
}  // namespace qv
