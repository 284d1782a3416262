# Tests are registered where they are declared, with labels that say what
# they need and what they exercise; scripts/test and `ctest -L/-LE` select by
# them.
#
#   service      runs the built service binary
#   store        needs the S3 server of scripts/test (the S3_TEST_* variables)
#   standin      talks to the platform stand-in (in process or its binary)
#   browser      drives Chromium
#   integration  any of the above: crosses into another process or a real
#                peer; `ctest -LE integration` runs the tests that need
#                nothing but their own process
#   concurrency  exercises the concurrent parts; the ThreadSanitizer run of
#                scripts/test builds and runs exactly these
#   fuzz         replays fuzz seeds and regressions (fuzz/)
#
# Without the S3 server, a test that needs it skips its cases; its program
# then exits with 77 (test/support/gtest_main.cc) and ctest reports it as
# skipped, not passed.

# Builds every test labelled concurrency (BUILD_TARGETS of the sanitizer run).
add_custom_target(tests_concurrency)

# test_labels(<test> [SERVICE] [CONCURRENT] [NEEDS store|standin|browser...])
# Gives a registered test its labels (see above).
function(test_labels test)
  cmake_parse_arguments(L "SERVICE;CONCURRENT" "" "NEEDS" ${ARGN})
  set(labels "")
  if(L_SERVICE)
    list(APPEND labels service integration)
  endif()
  foreach(need IN LISTS L_NEEDS)
    if(NOT need MATCHES "^(store|standin|browser)$")
      message(FATAL_ERROR "test ${test}: NEEDS ${need}: one of store, standin, browser")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES L_NEEDS)
  list(APPEND labels ${L_NEEDS})
  if(L_NEEDS)
    list(APPEND labels integration)
  endif()
  list(REMOVE_DUPLICATES labels)
  if(L_CONCURRENT)
    list(APPEND labels concurrency)
  endif()
  if(labels)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# Registers a GoogleTest executable with CTest.
# add_unit_test(name [SERVICE] [CONCURRENT] SOURCES a.cc b.cc LIBS lib1 lib2
#               [NEEDS store|standin|browser...])
#
# SERVICE marks a test of the built service binary: the binary is built
# first and its path is the macro UPLOAD_SERVICE_BIN. SERVICE, CONCURRENT and
# NEEDS give the labels above. The program's main is test/support's: a run
# with skipped cases is reported skipped.
function(add_unit_test name)
  cmake_parse_arguments(T "SERVICE;CONCURRENT" "" "SOURCES;LIBS;NEEDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_main GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  set(flags "")
  if(T_SERVICE)
    target_compile_definitions(${name} PRIVATE UPLOAD_SERVICE_BIN="$<TARGET_FILE:upload-service>")
    add_dependencies(${name} upload-service)
    list(APPEND flags SERVICE)
  endif()
  if(T_CONCURRENT)
    add_dependencies(tests_concurrency ${name})
    list(APPEND flags CONCURRENT)
  endif()
  test_labels(${name} ${flags} NEEDS ${T_NEEDS})
endfunction()

# Registers a test file of Node's test runner with CTest.
# add_node_test(name SCRIPT file.test.mjs [TIMEOUT seconds] [SERVICE]
#               [NEEDS store|standin|browser...])
#
# SERVICE gives the test the built service and stand-in binaries
# (SERVICE_BINARY, STANDIN_BINARY). A test file that skips its top-level
# suite (test/support/service.mjs: missingPrerequisites) is reported skipped:
# nothing of it ran, so nothing it could have failed is hidden.
function(add_node_test name)
  cmake_parse_arguments(N "SERVICE" "SCRIPT;TIMEOUT" "NEEDS" ${ARGN})
  add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --test --test-reporter=tap ${N_SCRIPT})
  set(flags "")
  if(N_SERVICE)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "SERVICE_BINARY=$<TARGET_FILE:upload-service>;STANDIN_BINARY=$<TARGET_FILE:platform-standin>")
    list(APPEND flags SERVICE)
  endif()
  # A top-level line of the TAP report, "ok 1 - <suite> # SKIP <reason>".
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\nok [0-9]+ - [^\n]*# SKIP")
  if(N_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${N_TIMEOUT})
  endif()
  test_labels(${name} ${flags} NEEDS ${N_NEEDS})
endfunction()
