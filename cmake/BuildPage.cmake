# Builds web/ into out/renderer (run by EmbedAssets.cmake with -DWEB_DIR= -DSTAMP=).
find_program(NPM npm REQUIRED)
if(NOT EXISTS ${WEB_DIR}/node_modules)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR}
                  INPUT_FILE /dev/null RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in web/ failed (${rc})")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${WEB_DIR} INPUT_FILE /dev/null RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build in web/ failed (${rc})")
endif()
file(TOUCH ${STAMP})
