# The command table's argument rules and the tool server's catalogue, written at configure time from
# app-config/commands.json (the file the page's types and the event names come from too) into
# generated/command_args.h and generated/tool_catalogue.h. The C++ side pairs each name with its
# handler, and a name without a handler, or a handler without a name, does not compile.
# Run as a script too (its tests feed it broken tables):
#   cmake -DCOMMANDS_JSON=<file> -DOUT_DIR=<folder> -P CommandTable.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Written only on a change, so a new configuration rebuilds nothing for nothing.
function(qv_write_if_changed file content)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
endfunction()

function(qv_table_error text)
  message(FATAL_ERROR "app-config/commands.json: ${text}")
endfunction()

# `out` is the member at the path (ARGN) of `json`, of the JSON type `type`; `where` names it in the
# message when it is missing or of another type.
function(qv_table_get out type json where)
  string(JSON kind ERROR_VARIABLE err TYPE "${json}" ${ARGN})
  if(err)
    qv_table_error("${where}: no ${ARGN}")
  endif()
  if(NOT kind STREQUAL type)
    qv_table_error("${where}: ${ARGN} is ${kind}, not ${type}")
  endif()
  string(JSON value GET "${json}" ${ARGN})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# An optional true-or-false member: false when absent.
function(qv_table_flag out json where member)
  string(JSON kind ERROR_VARIABLE err TYPE "${json}" ${member})
  if(err)
    set(${out} false PARENT_SCOPE)
    return()
  endif()
  if(NOT kind STREQUAL "BOOLEAN")
    qv_table_error("${where}: \"${member}\" must be true or false")
  endif()
  string(JSON value GET "${json}" ${member})
  if(value)
    set(${out} true PARENT_SCOPE)
  else()
    set(${out} false PARENT_SCOPE)
  endif()
endfunction()

# The members of object `json` must be among ARGN.
function(qv_table_members json where)
  string(JSON n LENGTH "${json}")
  if(n EQUAL 0)
    return()
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON member MEMBER "${json}" ${i})
    if(NOT member IN_LIST ARGN)
      qv_table_error("${where}: unknown member \"${member}\"")
    endif()
  endforeach()
endfunction()

# The length of the list at `member`, 0 when it is absent.
function(qv_table_list_length out json where member)
  string(JSON kind ERROR_VARIABLE err TYPE "${json}" ${member})
  if(err)
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  if(NOT kind STREQUAL "ARRAY")
    qv_table_error("${where}: \"${member}\" must be a list")
  endif()
  string(JSON n LENGTH "${json}" ${member})
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# The name of the list entry `entry` (the i-th "command" or "tool"): a lower-case identifier not seen
# before in `seen_var`, which it joins.
function(qv_table_unique_name out entry what i seen_var)
  qv_table_get(name STRING "${entry}" "${what} ${i}" name)
  if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
    qv_table_error("bad ${what} name \"${name}\"")
  endif()
  if(name IN_LIST ${seen_var})
    qv_table_error("${what} ${name} listed twice")
  endif()
  set(${seen_var} ${${seen_var}} ${name} PARENT_SCOPE)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Each command: its name, its arguments in reading order (key, type, whether it is a path, which may
# not hold a NUL byte), and whether it is answered on the calling thread.
function(qv_command_args_header table out_file)
  set(types text optionalText boolean optionalBoolean textList jsonList json smallNumber)
  set(cpp_types Text OptText Bool OptBool TextList JsonList Json SmallNumber)
  set(path_types text optionalText textList)
  qv_table_list_length(count "${table}" "the table" commands)
  if(count EQUAL 0)
    qv_table_error("no \"commands\" list")
  endif()
  set(seen "")
  set(arg_arrays "")
  set(rows "")
  set(asserts "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON command GET "${table}" commands ${i})
    qv_table_unique_name(name "${command}" command ${i} seen)
    qv_table_flag(calling "${command}" "command ${name}" onCallingThread)
    qv_table_list_length(arg_count "${command}" "command ${name}" args)
    set(args "{}")
    if(arg_count GREATER 0)
      set(items "")
      math(EXPR arg_last "${arg_count} - 1")
      foreach(k RANGE ${arg_last})
        string(JSON arg GET "${command}" args ${k})
        qv_table_get(key STRING "${arg}" "command ${name}, argument ${k}" key)
        if(NOT key MATCHES "^[A-Za-z][A-Za-z0-9]*$")
          qv_table_error("command ${name}: bad argument key \"${key}\"")
        endif()
        qv_table_members("${arg}" "command ${name}, argument ${key}" key type path)
        qv_table_get(type STRING "${arg}" "command ${name}, argument ${key}" type)
        list(FIND types "${type}" t)
        if(t EQUAL -1)
          qv_table_error("command ${name}, argument ${key}: unknown type \"${type}\"")
        endif()
        list(GET cpp_types ${t} cpp_type)
        qv_table_flag(path "${arg}" "command ${name}, argument ${key}" path)
        if(path AND NOT type IN_LIST path_types)
          qv_table_error("command ${name}, argument ${key}: only a text or a list of texts can be a path")
        endif()
        list(APPEND items "{\"${key}\", ArgType::${cpp_type}, ${path}}")
      endforeach()
      list(JOIN items ", " items)
      string(APPEND arg_arrays "inline constexpr Arg ${name}_args[] = {${items}};\n")
      set(args "${name}_args")
    endif()
    string(APPEND rows "    {\"${name}\", ${args}, ${calling}},\n")
    string(APPEND asserts "  static_assert(count_handlers(handlers, \"${name}\") == 1,\n"
                          "                \"command ${name} of app-config/commands.json needs exactly one handler\");\n")
  endforeach()
  qv_write_if_changed(${out_file} "// Generated from app-config/commands.json by cmake/CommandTable.cmake.
#pragma once
#include <span>
#include <string_view>

#include \"commands/command.h\"
#include \"core/named_handlers.h\"

namespace qv::commands_json {

struct Arg {
  std::string_view key;
  ArgType type;
  bool path;
};

struct Command {
  std::string_view name;
  std::span<const Arg> args;
  bool on_calling_thread;
};

${arg_arrays}
inline constexpr Command commands[] = {
${rows}};

// Asserted where the handlers are listed.
template <const auto& handlers>
consteval bool every_command_has_one_handler() {
${asserts}  return true;
}

}  // namespace qv::commands_json
")
endfunction()

# Each tool: its name, the definition tools/list shows (built from the declared arguments) and the
# rules the server checks before its handler runs (the required arguments, the paths that may not
# hold a NUL byte).
function(qv_tool_catalogue_header table out_file)
  qv_table_list_length(count "${table}" "the table" tools)
  if(count EQUAL 0)
    qv_table_error("no \"tools\" list")
  endif()
  set(seen "")
  set(rows "")
  set(asserts "")
  set(arg_arrays "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON tool GET "${table}" tools ${i})
    qv_table_unique_name(name "${tool}" tool ${i} seen)
    qv_table_members("${tool}" "tool ${name}" name description args)
    qv_table_get(description STRING "${tool}" "tool ${name}" description)
    qv_table_list_length(arg_count "${tool}" "tool ${name}" args)
    set(properties "{}")
    set(required "[]")
    set(required_count 0)
    set(rules "")
    if(arg_count GREATER 0)
      math(EXPR arg_last "${arg_count} - 1")
      foreach(k RANGE ${arg_last})
        string(JSON arg GET "${tool}" args ${k})
        qv_table_get(key STRING "${arg}" "tool ${name}, argument ${k}" key)
        if(NOT key MATCHES "^[A-Za-z][A-Za-z0-9]*$")
          qv_table_error("tool ${name}: bad argument key \"${key}\"")
        endif()
        qv_table_members("${arg}" "tool ${name}, argument ${key}" key type description required path)
        qv_table_get(type STRING "${arg}" "tool ${name}, argument ${key}" type)
        if(NOT type MATCHES "^(string|number|boolean)$")
          qv_table_error("tool ${name}, argument ${key}: unknown type \"${type}\"")
        endif()
        qv_table_get(ignored STRING "${arg}" "tool ${name}, argument ${key}" description)
        qv_table_flag(is_required "${arg}" "tool ${name}, argument ${key}" required)
        qv_table_flag(is_path "${arg}" "tool ${name}, argument ${key}" path)
        if(is_path AND NOT type STREQUAL "string")
          qv_table_error("tool ${name}, argument ${key}: only a string can be a path")
        endif()
        if(is_required AND NOT type STREQUAL "string")
          qv_table_error("tool ${name}, argument ${key}: only a string can be required")
        endif()
        if(is_required OR is_path)
          list(APPEND rules "{\"${key}\", ${is_required}, ${is_path}}")
        endif()
        # The schema of the argument is its entry without the members the schema does not carry.
        string(JSON schema REMOVE "${arg}" key)
        string(JSON schema REMOVE "${schema}" required)
        string(JSON schema REMOVE "${schema}" path)
        string(JSON properties SET "${properties}" ${key} "${schema}")
        if(is_required)
          string(JSON required SET "${required}" ${required_count} "\"${key}\"")
          math(EXPR required_count "${required_count} + 1")
        endif()
      endforeach()
    endif()
    set(input "{\"type\": \"object\"}")
    string(JSON input SET "${input}" properties "${properties}")
    string(JSON input SET "${input}" required "${required}")
    string(JSON definition REMOVE "${tool}" args)
    string(JSON definition SET "${definition}" inputSchema "${input}")
    if(definition MATCHES "\\)json\"")
      qv_table_error("tool ${name}: the text )json\" cannot be embedded")
    endif()
    set(rule_span "{}")
    if(rules)
      list(JOIN rules ", " rules)
      string(APPEND arg_arrays "inline constexpr ToolArg ${name}_args[] = {${rules}};\n")
      set(rule_span "${name}_args")
    endif()
    string(APPEND rows "    {\"${name}\", R\"json(${definition})json\", ${rule_span}},\n")
    string(APPEND asserts "  static_assert(count_handlers(handlers, \"${name}\") == 1,\n"
                          "                \"tool ${name} of app-config/commands.json needs exactly one handler\");\n")
  endforeach()
  qv_write_if_changed(${out_file} "// Generated from app-config/commands.json by cmake/CommandTable.cmake.
#pragma once
#include <span>
#include <string_view>

#include \"core/named_handlers.h\"

namespace qv::commands_json {

// An argument the server checks: whether it must be a string that is present, whether it is a path.
struct ToolArg {
  std::string_view key;
  bool required;
  bool path;
};

struct Tool {
  std::string_view name;
  std::string_view definition;  // the JSON text tools/list shows for it
  std::span<const ToolArg> args;
};

${arg_arrays}
inline constexpr Tool tools[] = {
${rows}};

// Asserted where the handlers are listed.
template <const auto& handlers>
consteval bool every_tool_has_one_handler() {
${asserts}  return true;
}

}  // namespace qv::commands_json
")
endfunction()

function(qv_command_table_headers table out_dir)
  string(JSON kind ERROR_VARIABLE err TYPE "${table}")
  if(err)
    qv_table_error("${err}")
  endif()
  qv_command_args_header("${table}" ${out_dir}/command_args.h)
  qv_tool_catalogue_header("${table}" ${out_dir}/tool_catalogue.h)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(READ ${COMMANDS_JSON} qv_table)
  qv_command_table_headers("${qv_table}" ${OUT_DIR})
else()
  set(qv_commands_json ${CMAKE_SOURCE_DIR}/app-config/commands.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_commands_json})
  file(READ ${qv_commands_json} qv_table)
  qv_command_table_headers("${qv_table}" ${CMAKE_BINARY_DIR}/generated)
endif()
