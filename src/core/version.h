#pragma once
// The program's version text. Its one source is the version in the top CMakeLists.txt, which also
// reaches the page's build.
namespace qv {

inline constexpr const char* kAppVersion = QV_APP_VERSION;

}  // namespace qv
