# The names of the native events, written at configure time into generated/event_names.h from
# app-config/commands.json (the file the page's types come from too), so an emitter naming an event
# the file lacks does not compile. Changing the file runs the configuration again.
set(qv_commands_json ${CMAKE_SOURCE_DIR}/app-config/commands.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_commands_json})
file(READ ${qv_commands_json} qv_table)
string(JSON qv_event_count LENGTH "${qv_table}" events)
set(qv_event_lines "")
math(EXPR qv_last "${qv_event_count} - 1")
foreach(i RANGE ${qv_last})
  string(JSON qv_event GET "${qv_table}" events ${i} name)
  if(NOT qv_event MATCHES "^[a-z][a-z0-9-]*$")
    message(FATAL_ERROR "app-config/commands.json: bad event name \"${qv_event}\"")
  endif()
  string(REPLACE "-" "_" qv_id "${qv_event}")
  string(APPEND qv_event_lines "inline constexpr const char* ${qv_id} = \"${qv_event}\";\n")
endforeach()
set(qv_event_header "// Generated from app-config/commands.json by cmake/EventNames.cmake.
#pragma once

namespace qv::event {
${qv_event_lines}}  // namespace qv::event
")
set(qv_event_file ${CMAKE_BINARY_DIR}/generated/event_names.h)
# Written only on a change, so a new configuration rebuilds nothing for nothing.
if(EXISTS ${qv_event_file})
  file(READ ${qv_event_file} qv_old_header)
else()
  set(qv_old_header "")
endif()
if(NOT qv_old_header STREQUAL qv_event_header)
  file(WRITE ${qv_event_file} "${qv_event_header}")
endif()
