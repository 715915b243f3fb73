# Every side of app-config/commands.json is written by one generator (cmake/tools/command_table_gen.mjs),
# at configure time: the command table's argument rules, each command's argument struct, the tool
# server's catalogue, the event names and the argument types into generated/, the page's types into
# web/src/lib/bridge and the fake shell's command list into tests/e2e (the page's scripts run the same
# generator). The C++ side pairs each name with its handler, and a name without a handler, or a handler
# without a name, does not compile. Changing the file runs the configuration again.
find_program(QV_NODE node REQUIRED)
set(QV_COMMAND_TABLE_GEN ${CMAKE_SOURCE_DIR}/cmake/tools/command_table_gen.mjs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_COMMAND_TABLE_GEN})

# Runs the generator on the table file with the outputs in ARGN; a broken table stops the configuration
# with the generator's line.
function(qv_run_command_table_gen table_file)
  execute_process(COMMAND ${QV_NODE} ${QV_COMMAND_TABLE_GEN} --table ${table_file} ${ARGN}
                  RESULT_VARIABLE rc ERROR_VARIABLE said)
  if(NOT rc EQUAL 0)
    string(STRIP "${said}" said)
    message(FATAL_ERROR "${said}")
  endif()
endfunction()

# The C++ headers of the table text `table` in `out_dir` (the handler tests build against edited tables).
function(qv_command_table_headers table out_dir)
  file(MAKE_DIRECTORY ${out_dir})
  file(WRITE ${out_dir}/commands.json "${table}")
  qv_run_command_table_gen(${out_dir}/commands.json --native ${out_dir})
endfunction()

set(qv_commands_json ${CMAKE_SOURCE_DIR}/app-config/commands.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_commands_json})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
qv_run_command_table_gen(${qv_commands_json} --native ${CMAKE_BINARY_DIR}/generated
                         --page ${CMAKE_SOURCE_DIR}/web/src/lib/bridge/commandTable.gen.ts
                         --arg-types ${CMAKE_SOURCE_DIR}/web/src/lib/bridge/argTypes.gen.ts
                         --fake-shell ${CMAKE_SOURCE_DIR}/tests/e2e/fake-shell-table.gen.js)
