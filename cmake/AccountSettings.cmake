# Settings of the build for the account service, all empty by default; no value
# is kept in the repository. They reach the program through a generated source,
# hex-encoded so that no character of a key can break the C++ text.
set(QV_ACCOUNT_SERVICE_BASE_URL "" CACHE STRING "Account service base URL: https://host[:port], no path, no trailing slash")
set(QV_DESKTOP_API_KEY "" CACHE STRING "Desktop API key sent to the account service (letters and digits)")
set(QV_USER_INFO_PASSPHRASE "" CACHE STRING
    "Passphrase of the user-info file (22 ASCII characters); empty: a random one per user in a 0600 key file")

if(NOT QV_ACCOUNT_SERVICE_BASE_URL STREQUAL "" AND
   NOT QV_ACCOUNT_SERVICE_BASE_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "QV_ACCOUNT_SERVICE_BASE_URL must be https://host or https://host:port (no path, no trailing slash)")
endif()
if(NOT QV_DESKTOP_API_KEY MATCHES "^[A-Za-z0-9]*$")
  message(FATAL_ERROR "QV_DESKTOP_API_KEY may hold only letters and digits")
endif()
string(LENGTH "${QV_USER_INFO_PASSPHRASE}" qv_pass_len)
if(NOT qv_pass_len EQUAL 0 AND (NOT qv_pass_len EQUAL 22 OR NOT QV_USER_INFO_PASSPHRASE MATCHES "^[ -~]+$"))
  message(FATAL_ERROR "QV_USER_INFO_PASSPHRASE must be exactly 22 printable ASCII characters, or empty")
endif()

string(HEX "${QV_ACCOUNT_SERVICE_BASE_URL}" QV_ACCOUNT_URL_HEX)
string(HEX "${QV_DESKTOP_API_KEY}" QV_ACCOUNT_KEY_HEX)
string(HEX "${QV_USER_INFO_PASSPHRASE}" QV_ACCOUNT_PASS_HEX)
set(QV_ACCOUNT_SETTINGS_CPP ${CMAKE_BINARY_DIR}/generated/account_build_settings.cpp)
file(CONFIGURE OUTPUT ${QV_ACCOUNT_SETTINGS_CPP} CONTENT [[
// Generated from the CMake cache; do not edit.
namespace qv::build {
extern const char* const kAccountServiceBaseUrlHex;
extern const char* const kDesktopApiKeyHex;
extern const char* const kUserInfoPassphraseHex;
const char* const kAccountServiceBaseUrlHex = "@QV_ACCOUNT_URL_HEX@";
const char* const kDesktopApiKeyHex = "@QV_ACCOUNT_KEY_HEX@";
const char* const kUserInfoPassphraseHex = "@QV_ACCOUNT_PASS_HEX@";
}  // namespace qv::build
]] @ONLY)
target_sources(qv_services PRIVATE ${QV_ACCOUNT_SETTINGS_CPP})
