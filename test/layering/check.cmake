# Builds the two objects of this folder's CMakeLists.txt in BUILD_DIR: the one
# with only declared includes must build, the other must fail on
# UNDECLARED_HEADER not being found (and on nothing else).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_declared
  RESULT_VARIABLE declared_status OUTPUT_VARIABLE declared_output ERROR_VARIABLE declared_output)
if(NOT declared_status EQUAL 0)
  message(FATAL_ERROR "a source with only declared includes does not build:\n${declared_output}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_undeclared
  RESULT_VARIABLE undeclared_status OUTPUT_VARIABLE undeclared_output
  ERROR_VARIABLE undeclared_output)
if(undeclared_status EQUAL 0)
  message(FATAL_ERROR "a source including ${UNDECLARED_HEADER} without linking its target built")
endif()
string(REGEX MATCH "${UNDECLARED_HEADER}[^\n]*(No such file|not found)" missing "${undeclared_output}")
if(NOT missing)
  message(FATAL_ERROR "the build failed, but not on ${UNDECLARED_HEADER} missing:\n"
    "${undeclared_output}")
endif()
message(STATUS "an include of ${UNDECLARED_HEADER} without linking its target fails: ${missing}")
