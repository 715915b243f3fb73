# Settings of the build for its own updates, both empty by default: without
# them the program offers no update. The endpoint is the https address of the
# update manifest; the key is the minisign public key line (or the base64 of
# the whole public key file) that every package must be signed with.
set(QV_UPDATE_ENDPOINT "" CACHE STRING "https address of the update manifest (empty: no updates)")
set(QV_UPDATE_PUBLIC_KEY "" CACHE STRING "Minisign public key that update packages are verified with")

if(NOT QV_UPDATE_ENDPOINT STREQUAL "" AND NOT QV_UPDATE_ENDPOINT MATCHES "^https://[A-Za-z0-9._~:/?@&+,=%-]+$")
  message(FATAL_ERROR "QV_UPDATE_ENDPOINT must be an https address")
endif()
if(NOT QV_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "QV_UPDATE_PUBLIC_KEY must be a minisign public key (base64)")
endif()
if((QV_UPDATE_ENDPOINT STREQUAL "") AND NOT (QV_UPDATE_PUBLIC_KEY STREQUAL ""))
  message(FATAL_ERROR "QV_UPDATE_PUBLIC_KEY is set: QV_UPDATE_ENDPOINT must name the update manifest")
endif()
if(NOT (QV_UPDATE_ENDPOINT STREQUAL "") AND (QV_UPDATE_PUBLIC_KEY STREQUAL ""))
  message(FATAL_ERROR "QV_UPDATE_ENDPOINT is set: QV_UPDATE_PUBLIC_KEY must hold the key that verifies packages")
endif()

# The updater carries them.
set_property(SOURCE src/commands/updates/updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "QV_UPDATE_ENDPOINT=\"${QV_UPDATE_ENDPOINT}\"" "QV_UPDATE_PUBLIC_KEY=\"${QV_UPDATE_PUBLIC_KEY}\"")
