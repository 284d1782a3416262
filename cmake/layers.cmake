# Registers a GoogleTest executable with CTest.
# add_unit_test(name [SERVICE] SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS l])
#
# SERVICE marks a test of the built service binary: the binary is built
# first, its path is the macro UPLOAD_SERVICE_BIN, and the test carries the
# label "service" (`ctest -L service` runs these tests, `-LE service` skips
# them).
function(add_unit_test name)
  cmake_parse_arguments(T "SERVICE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(T_SERVICE)
    target_compile_definitions(${name} PRIVATE UPLOAD_SERVICE_BIN="$<TARGET_FILE:upload-service>")
    add_dependencies(${name} upload-service)
    list(APPEND T_LABELS service)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Sources are included from the repository root, each target seeing only its
# own headers and those of what it links (target_headers).
include(${CMAKE_CURRENT_LIST_DIR}/headers.cmake)

# Layers, bottom-up.
add_subdirectory(proto)
add_subdirectory(pkg)
add_subdirectory(configs)
add_subdirectory(tools)
add_subdirectory(internal)
add_subdirectory(cmd/bin)
add_subdirectory(bench)
add_subdirectory(devtools)
add_subdirectory(test)
add_subdirectory(fuzz)
add_subdirectory(api)
add_subdirectory(deployments)

check_target_headers(pkg configs tools internal cmd devtools bench test fuzz)
