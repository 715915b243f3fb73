#include "mcp/server.h"

#include <cstdio>

namespace qv {
void run_mcp_server() {
  // Until the server is built: consume the input and end.
  char buf[4096];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}
}  // namespace qv
