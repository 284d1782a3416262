# add_unit_test() and the labels of tests.
include(${CMAKE_CURRENT_LIST_DIR}/tests.cmake)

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
