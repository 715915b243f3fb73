#pragma once

namespace qv {
// Serves the tool protocol on stdin/stdout until stdin ends. Never touches GTK or X11.
void run_mcp_server();
}  // namespace qv
