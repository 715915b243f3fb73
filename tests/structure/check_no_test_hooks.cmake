# Fails when a program carries text of the test hooks: the `__test:` operations,
# the /__test__/ page or the QUORVANE_TEST_* switches.
# Run as: cmake -DBINARY=<program> -P check_no_test_hooks.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT BINARY OR NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "pass -DBINARY=<program>")
endif()
file(STRINGS "${BINARY}" hits REGEX "__test:|/__test__|QUORVANE_TEST_")
if(hits)
  list(REMOVE_DUPLICATES hits)
  list(JOIN hits "\n  " text)
  # Printed as it is (error messages are re-wrapped), then the failure.
  message(NOTICE "test hook text in ${BINARY}:\n  ${text}")
  message(FATAL_ERROR "the program carries test hooks")
endif()
message(STATUS "${BINARY}: no test hook text")
