# Registers a GoogleTest executable with CTest.
# add_unit_test(name SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS l])
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Sources are included from the repository root.
include_directories(${CMAKE_SOURCE_DIR})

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
