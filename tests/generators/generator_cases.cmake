# The command table's generator on the real table and on broken copies of it: the real one gives the
# headers the configuration wrote (and a second run rewrites neither), each broken one stops with a
# message naming what is wrong.
# Run as: cmake -DNODE=<node> -DGENERATOR=<command_table_gen.mjs> -DTABLE=<commands.json>
#               -DGENERATED=<build/generated> -DWORK=<scratch folder> -P generator_cases.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${TABLE} table)
file(REMOVE_RECURSE ${WORK})
set(failures "")

# Runs the generator on `json` in folder `dir`; `rc` and `said` in the caller.
function(run_generator json dir)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/commands.json "${json}")
  execute_process(COMMAND ${NODE} ${GENERATOR} --table ${dir}/commands.json --native ${dir}
                  RESULT_VARIABLE rc ERROR_VARIABLE said OUTPUT_QUIET)
  set(rc ${rc} PARENT_SCOPE)
  string(REGEX REPLACE "[ \n]+" " " said "${said}")
  set(said "${said}" PARENT_SCOPE)
endfunction()

# The index of the entry named `name` in the list `list` of the real table.
function(index_of out list name)
  string(JSON n LENGTH "${table}" ${list})
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON entry GET "${table}" ${list} ${i} name)
    if(entry STREQUAL name)
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no ${name} in ${list}")
endfunction()

set(case_number 0)
# refused(<text the message must hold> <SET|REMOVE> <path and value of the edit to the real table>...)
function(refused expected mode)
  math(EXPR n "${case_number} + 1")
  set(case_number ${n} PARENT_SCOPE)
  string(JSON broken ${mode} "${table}" ${ARGN})
  run_generator("${broken}" ${WORK}/case${n})
  string(FIND "${said}" "app-config/commands.json: ${expected}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    set(failures "${failures}  ${mode} ${ARGN}: wanted \"${expected}\", got (${rc}) ${said}\n" PARENT_SCOPE)
  endif()
endfunction()

# The real table: the configuration's headers, and nothing rewritten by a second run.
run_generator("${table}" ${WORK}/real)
foreach(header command_args.h tool_catalogue.h event_names.h command_arg_types.h command_arg_readers.h)
  file(READ ${WORK}/real/${header} made)
  file(READ ${GENERATED}/${header} configured)
  if(NOT rc EQUAL 0 OR NOT made STREQUAL configured)
    string(APPEND failures "  the real table: ${header} differs from the configured one (${rc}) ${said}\n")
  endif()
  file(TIMESTAMP ${WORK}/real/${header} before_${header} "%s")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
run_generator("${table}" ${WORK}/real)
foreach(header command_args.h tool_catalogue.h event_names.h command_arg_types.h command_arg_readers.h)
  file(TIMESTAMP ${WORK}/real/${header} after "%s")
  if(NOT after STREQUAL before_${header})
    string(APPEND failures "  the real table: ${header} was written again without a change\n")
  endif()
endforeach()

index_of(delete_file commands delete_file)
index_of(pinned commands set_popover_pinned)
index_of(machine commands get_machine_info)
index_of(platform commands get_platform)
index_of(info tools get_media_info)
index_of(batch tools batch_compress)

refused("no \"commands\" list" REMOVE commands)
refused("bad command name \"Delete File\"" SET commands ${delete_file} name "\"Delete File\"")
refused("command get_platform listed twice" SET commands ${delete_file} name "\"get_platform\"")
refused("command delete_file: \"args\" must be a list" SET commands ${delete_file} args "{}")
refused("command delete_file: bad argument key \"file-path\"" SET commands ${delete_file} args 0 key "\"file-path\"")
refused("command delete_file, argument filePath: unknown type \"path\"" SET commands ${delete_file} args 0 type "\"path\"")
refused("command delete_file, argument filePath: \"path\" must be true or false"
        SET commands ${delete_file} args 0 path "\"yes\"")
refused("command delete_file, argument filePath: unknown member \"paths\"" SET commands ${delete_file} args 0 paths true)
refused("command set_popover_pinned, argument pinned: only a text or a list of texts can be a path"
        SET commands ${pinned} args 0 path true)
refused("command get_machine_info: \"onCallingThread\" must be true or false"
        SET commands ${machine} onCallingThread 1)
refused("command get_platform, argument 0: no key" SET commands ${platform} args "[{\"type\": \"text\"}]")
refused("no \"tools\" list" REMOVE tools)
refused("bad tool name \"Get Media Info\"" SET tools ${info} name "\"Get Media Info\"")
refused("tool batch_compress listed twice" SET tools ${info} name "\"batch_compress\"")
refused("tool get_media_info: no description" REMOVE tools ${info} description)
refused("tool get_media_info: unknown member \"title\"" SET tools ${info} title "\"Info\"")
refused("tool get_media_info, argument filePath: unknown type \"integer\"" SET tools ${info} args 0 type "\"integer\"")
refused("tool get_media_info, argument filePath: no description" REMOVE tools ${info} args 0 description)
refused("tool batch_compress, argument inputDir: \"required\" must be true or false"
        SET tools ${batch} args 0 required "\"yes\"")
refused("tool batch_compress, argument quality: unknown member \"default\"" SET tools ${batch} args 2 default 75)
refused("tool batch_compress, argument quality: only a string can be a path" SET tools ${batch} args 2 path true)
refused("tool batch_compress, argument quality: only a string can be required" SET tools ${batch} args 2 required true)
refused("tool batch_compress, argument inputDir: \"path\" must be true or false" SET tools ${batch} args 0 path "\"yes\"")
refused("bad event name \"Updater Status\"" SET events 0 name "\"Updater Status\"")
refused("command get_platform: unknown type \"Platform\"" SET commands ${platform} answer "\"Platform\"")

# Not JSON at all.
run_generator("{\"commands\": [" ${WORK}/not_json)
if(rc EQUAL 0 OR NOT said MATCHES "app-config/commands.json: ")
  string(APPEND failures "  a table that is not JSON: (${rc}) ${said}\n")
endif()

if(failures)
  message(FATAL_ERROR "The generator let through or misnamed:\n${failures}")
endif()
message(STATUS "the generator refused ${case_number} broken tables, each by name")
