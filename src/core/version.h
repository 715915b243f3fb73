#pragma once
// The program's version text, and the ordering of version texts. Its one source
// is the version in the top CMakeLists.txt, which also reaches the page's build.
#include <optional>
#include <string_view>

namespace qv {

inline constexpr const char* kAppVersion = QV_APP_VERSION;

// Semantic-version precedence of two texts "MAJOR.MINOR.PATCH[-pre][+build]"
// (one leading "v" allowed): negative, 0 or positive as `a` is older, the
// same or newer; build metadata does not count. None when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace qv
