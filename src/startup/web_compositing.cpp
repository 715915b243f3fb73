/*
 * Searches a folder for a DRM render node the process may read and write, and keeps the answer for
 * /dev/dri in a static, so the scan and its log line happen once.
 */
#include "startup/web_compositing.h"

#include <unistd.h>

#include <filesystem>

#include "core/log.h"

namespace qv {

bool gpu_reachable(const std::string& dri_dir) {
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop with false.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool web_compositing_wanted() {
  static const bool wanted = [] {
    const bool gpu = gpu_reachable("/dev/dri");
    if (!gpu) log_line("No GPU can be reached: the page is drawn without compositing");
    return gpu;
  }();
  return wanted;
}

}  // namespace qv
