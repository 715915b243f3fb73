/*
 * Decides whether the running program came from a store package, from its own executable path, a
 * Flatpak marker file and the SNAP variable. Only the last function touches the system; the other
 * two work on passed-in values.
 */
#include "services/store_install.h"

#include <cstdlib>
#include <filesystem>

#include "core/fs.h"

namespace qv {

bool store_path_hint(const std::optional<std::string>& exe_path) {
  if (!exe_path) return false;
  std::string p = to_lower_utf8(sanitize_utf8(*exe_path));
  for (const char* hint : {"windowsapps", "quorvane.quorvane", "appx"})
    if (p.find(hint) != std::string::npos) return true;
  return false;
}

bool store_install_from(const std::optional<std::string>& exe_path, bool flatpak_info_exists,
                        const std::optional<std::string>& snap_env) {
  if (store_path_hint(exe_path)) return true;
  // An empty SNAP value counts as unset.
  return flatpak_info_exists || (snap_env && !snap_env->empty());
}

bool detect_store_install() {
  std::optional<std::string> exe;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, exe stays empty and the path test answers false.
  if (!ec) exe = p.string();
  std::optional<std::string> snap;
  if (const char* s = std::getenv("SNAP")) snap = s;
  return store_install_from(exe, std::filesystem::exists("/.flatpak-info", ec), snap);
}

}  // namespace qv
