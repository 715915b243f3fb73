// The program's entry: the tool server when asked for on the command line, else the desktop
// program. The desktop shell (GTK, WebKitGTK and what they load) is a library beside this
// program, loaded only in the desktop mode, so the tool server starts without it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "core/log.h"
#include "mcp/server.h"
#include "startup/entry.h"

namespace {

constexpr const char* kDesktopLibrary = "libquorvane_desktop.so";

// The folder of the running program, as the kernel knows it.
std::string program_folder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

int run_desktop(int argc, char** argv) {
  const std::string library = program_folder() + "/" + kDesktopLibrary;
  void* shell = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!shell) {
    const char* why = ::dlerror();
    qv::log_line("Cannot load the desktop shell: " + std::string(why ? why : library));
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(shell, "qv_desktop_main"));
  if (!entry) {
    qv::log_line("The desktop shell " + library + " has no entry point");
    return 1;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (qv::wants_mcp_server(args)) {
    qv::run_mcp_server();
    return 0;
  }
  return run_desktop(argc, argv);
}
