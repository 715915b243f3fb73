#pragma once
#include <optional>
#include <string>

namespace qv {
// The path test: the lower-cased executable path names a store package folder.
bool store_path_hint(const std::optional<std::string>& exe_path);
// The decision from its inputs: the path test, then the package identity
// (on Linux: a Flatpak sandbox or a Snap).
bool store_install_from(const std::optional<std::string>& exe_path, bool flatpak_info_exists,
                        const std::optional<std::string>& snap_env);
// Evaluated afresh on every call.
bool detect_store_install();
}  // namespace qv
