# The page carried inside the program: out/renderer (built from web/ when the
# page sources exist) is brotli-compressed at build time into a generated table,
# the target `qv_assets`. Without a page build a tiny built-in page stands in.

option(QV_DEV_SERVER "Development build: the main window loads the page from the dev server on port 5173" OFF)

set(QV_PAGE_DIR ${CMAKE_SOURCE_DIR}/out/renderer)
set(QV_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QV_PLACEHOLDER_DIR ${CMAKE_SOURCE_DIR}/app-config/placeholder)
set(QV_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

add_executable(qv_embed_assets_gen ${CMAKE_SOURCE_DIR}/cmake/tools/embed_assets_gen.cpp)
target_link_libraries(qv_embed_assets_gen PRIVATE PkgConfig::BROTLI)

set(qv_asset_deps)
if(EXISTS ${QV_WEB_DIR}/package.json)
  file(GLOB_RECURSE qv_web_src CONFIGURE_DEPENDS ${QV_WEB_DIR}/src/* ${QV_WEB_DIR}/public/*)
  file(GLOB qv_web_top CONFIGURE_DEPENDS ${QV_WEB_DIR}/*.json ${QV_WEB_DIR}/*.ts ${QV_WEB_DIR}/*.js
       ${QV_WEB_DIR}/*.mjs ${QV_WEB_DIR}/*.cjs ${QV_WEB_DIR}/*.html ${QV_WEB_DIR}/*.css ${QV_WEB_DIR}/scripts/*)
  # The page shows the project version, types its commands from the command table and takes its
  # extension sets from the formats table (through the generator built here, made first).
  list(APPEND qv_web_top ${CMAKE_SOURCE_DIR}/CMakeLists.txt ${CMAKE_SOURCE_DIR}/app-config/commands.json)
  set(qv_page_stamp ${CMAKE_BINARY_DIR}/generated/page-build.stamp)
  add_custom_command(OUTPUT ${qv_page_stamp}
    COMMAND ${CMAKE_COMMAND} -E env QV_PAGE_FORMATS_GEN=$<TARGET_FILE:qv_page_formats_gen>
            ${CMAKE_COMMAND} -DWEB_DIR=${QV_WEB_DIR} -DSTAMP=${qv_page_stamp} -P ${CMAKE_SOURCE_DIR}/cmake/BuildPage.cmake
    DEPENDS ${qv_web_src} ${qv_web_top} ${CMAKE_SOURCE_DIR}/cmake/BuildPage.cmake qv_page_formats_gen
            ${CMAKE_SOURCE_DIR}/CMakeLists.txt  # the version the page shows
    COMMENT "Building the page into out/renderer"
    VERBATIM)
  list(APPEND qv_asset_deps ${qv_page_stamp})
else()
  file(GLOB_RECURSE qv_page_files CONFIGURE_DEPENDS ${QV_PAGE_DIR}/*)
  list(APPEND qv_asset_deps ${qv_page_files})
endif()
file(GLOB_RECURSE qv_placeholder_files CONFIGURE_DEPENDS ${QV_PLACEHOLDER_DIR}/*)
list(APPEND qv_asset_deps ${qv_placeholder_files})

add_custom_command(OUTPUT ${QV_ASSETS_CPP}
  COMMAND qv_embed_assets_gen ${QV_ASSETS_CPP} ${QV_PLACEHOLDER_DIR} /=${QV_PAGE_DIR}
  DEPENDS qv_embed_assets_gen ${qv_asset_deps}
  COMMENT "Compressing the page into the program"
  VERBATIM)

add_library(qv_assets STATIC ${QV_ASSETS_CPP})
target_include_directories(qv_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_assets PUBLIC PkgConfig::BROTLI)
target_link_libraries(qv_shell PUBLIC qv_assets)

if(QV_DEV_SERVER)
  target_compile_definitions(qv_shell PUBLIC QV_DEV_SERVER=1)
endif()

# The bundle's PNG icons, drawn by the program's own icon code (build/icons).
add_executable(qv_make_icons ${CMAKE_SOURCE_DIR}/cmake/tools/make_icons.cpp ${CMAKE_SOURCE_DIR}/src/startup/app_config.cpp)
target_include_directories(qv_make_icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_make_icons PRIVATE qv_core PNG::PNG nlohmann_json::nlohmann_json)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icons/32x32.png ${CMAKE_BINARY_DIR}/icons/128x128.png
                          ${CMAKE_BINARY_DIR}/icons/128x128@2x.png ${CMAKE_BINARY_DIR}/icons/48x48.png
  COMMAND qv_make_icons ${CMAKE_BINARY_DIR}/icons
  DEPENDS qv_make_icons
  COMMENT "Drawing the application icons"
  VERBATIM)
add_custom_target(qv_icons ALL DEPENDS ${CMAKE_BINARY_DIR}/icons/32x32.png)
