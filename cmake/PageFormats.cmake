# The formats table's lists that the page's injected scripts carry, written at
# build time into generated/page_formats.h from src/engine/formats.h.
add_executable(qv_page_formats_gen ${CMAKE_SOURCE_DIR}/cmake/tools/page_formats_gen.cpp)
target_include_directories(qv_page_formats_gen PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(qv_page_formats_gen PRIVATE ${QV_WARNINGS})

set(QV_PAGE_FORMATS_H ${CMAKE_BINARY_DIR}/generated/page_formats.h)
add_custom_command(OUTPUT ${QV_PAGE_FORMATS_H}
  COMMAND qv_page_formats_gen ${QV_PAGE_FORMATS_H}
  DEPENDS qv_page_formats_gen
  COMMENT "Writing the page's lists of the formats table"
  VERBATIM)
add_custom_target(qv_page_formats DEPENDS ${QV_PAGE_FORMATS_H})
# Made with the engine that owns the table, so every layer above finds it.
add_dependencies(qv_engine qv_page_formats)
