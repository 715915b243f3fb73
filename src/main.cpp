// The program's entry: the tool server when asked for on the command line, else the desktop program.
#include <string>
#include <vector>

#include "mcp/server.h"
#include "platform/linux/desktop_app.h"
#include "startup/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (qv::wants_mcp_server(args)) {
    qv::run_mcp_server();
    return 0;
  }
  return qv::run_desktop_app(argc, argv);
}
