# Fails when a source file includes from a layer above its own.
# Layers, lowest first: core <- engine <- commands <- {bridge, tool server}
# <- desktop shell <- main. Run as: cmake -DSRC=<src dir> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SRC)
  message(FATAL_ERROR "pass -DSRC=<source folder>")
endif()

# Folder -> the top-level folders its files may include from.
set(allowed_core core security)
set(allowed_security ${allowed_core})
set(allowed_engine ${allowed_core} engine)
set(allowed_commands ${allowed_engine} commands)
set(allowed_bridge ${allowed_commands} bridge)
set(allowed_mcp ${allowed_commands} mcp)
set(allowed_shell ${allowed_bridge} startup media_server tray)
set(allowed_startup ${allowed_shell})
set(allowed_media_server ${allowed_shell})
set(allowed_tray ${allowed_shell})
set(allowed_platform ${allowed_shell} platform)

set(known core security engine commands bridge mcp startup media_server tray platform)
set(failures "")
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp ${SRC}/*.c)
foreach(rel ${sources})
  string(REGEX MATCH "^[^/]+" top "${rel}")
  if(NOT top IN_LIST known)
    continue()  # main.cpp sits above every layer
  endif()
  file(STRINGS ${SRC}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    string(REGEX MATCH "^[^/]+" inc_top "${inc}")
    if(NOT inc MATCHES "/" OR NOT inc_top IN_LIST known)
      continue()  # generated headers and third-party ones
    endif()
    if(NOT inc_top IN_LIST allowed_${top})
      string(APPEND failures "  ${rel} includes ${inc}\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that run up the layers:\n${failures}")
endif()
list(LENGTH sources n)
message(STATUS "layers hold across ${n} files")
