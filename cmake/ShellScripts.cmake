# The scripts the shell injects into its windows live in web/shell-scripts, where the
# page's ESLint reads them, and are written at build time into a generated header.
# qv_embed_shell_scripts(<target> <header> <name>=<script>...): <target> makes <header>.
function(qv_embed_shell_scripts target header)
  set(pairs)
  set(files)
  foreach(arg ${ARGN})
    string(REGEX REPLACE "^([^=]+)=(.+)$" "\\1=${CMAKE_SOURCE_DIR}/web/shell-scripts/\\2" pair "${arg}")
    string(REGEX REPLACE "^[^=]+=" "" file "${pair}")
    list(APPEND pairs ${pair})
    list(APPEND files ${file})
  endforeach()
  list(JOIN pairs "," scripts)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} -DSCRIPTS=${scripts} -P ${CMAKE_SOURCE_DIR}/cmake/tools/embed_scripts.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/tools/embed_scripts.cmake
    COMMENT "Embedding the shell's page scripts into ${header}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${header})
endfunction()

qv_embed_shell_scripts(qv_shell_scripts ${CMAKE_BINARY_DIR}/generated/shell_scripts.h
  kShellScript=shell.js kBridgeScript=bridge.js)
