#pragma once
// The program's version text, and the ordering of version texts. Its one source
// is the version in the top CMakeLists.txt, which also reaches the page's build.
#include <optional>
#include <string_view>

namespace qv {

// Defined in version.cpp alone, so a version bump recompiles one file.
extern const char* const kAppVersion;

// Semantic-version precedence of two texts "MAJOR.MINOR.PATCH[-pre][+build]"
// (one leading "v" allowed): negative, 0 or positive as `a` is older, the
// same or newer; build metadata does not count. None when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace qv
