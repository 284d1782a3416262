# Each target sees its own headers and those of the targets it links, and no
# others: an include of a header whose target is not linked fails to compile.
#
# target_headers(<target> <header>... [PRIVATE <header>...])
# Stages the headers (paths relative to the current folder), by symlink made
# at configure time, under ${CMAKE_BINARY_DIR}/include/<target>/ at their path
# from the repository root, and makes that folder an include directory of the
# target: PUBLIC for a library, INTERFACE for a header-only target, PRIVATE for
# an executable. Headers after PRIVATE, included only by the target's own
# sources, go to include/<target>.private/ and are seen by the target alone.
# Includes keep their form from the repository root ("pkg/core/error.h").
#
# Every header of the tree belongs to exactly one target; check_target_headers()
# stops the configuration when one belongs to none or to two.

set(TARGET_HEADERS_ROOT ${CMAKE_BINARY_DIR}/include)
# Staged afresh at every configuration, so that a header taken off a list is
# no longer found.
file(REMOVE_RECURSE ${TARGET_HEADERS_ROOT})

function(_stage_headers target folder)
  foreach(header IN LISTS ARGN)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "target_headers(${target}): no header ${source}")
    endif()
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})
    get_property(owner GLOBAL PROPERTY TARGET_HEADERS_OWNER_${path})
    if(owner)
      message(FATAL_ERROR "${path} is a header of ${owner} and of ${target}: one target only")
    endif()
    set_property(GLOBAL PROPERTY TARGET_HEADERS_OWNER_${path} ${target})
    get_filename_component(dir ${folder}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${source} ${folder}/${path} SYMBOLIC)
  endforeach()
endfunction()

function(target_headers target)
  cmake_parse_arguments(H "" "" "PRIVATE" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  elseif(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  if(H_UNPARSED_ARGUMENTS)
    _stage_headers(${target} ${TARGET_HEADERS_ROOT}/${target} ${H_UNPARSED_ARGUMENTS})
    target_include_directories(${target} ${scope} ${TARGET_HEADERS_ROOT}/${target})
  endif()
  if(H_PRIVATE)
    _stage_headers(${target} ${TARGET_HEADERS_ROOT}/${target}.private ${H_PRIVATE})
    target_include_directories(${target} PRIVATE ${TARGET_HEADERS_ROOT}/${target}.private)
  endif()
endfunction()

# Stops the configuration when a header in the given folders belongs to no
# target: it would be found by nobody.
function(check_target_headers)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE headers RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    # Packages installed by npm (devtools/upload-page) are not ours.
    list(FILTER headers EXCLUDE REGEX "/node_modules/")
    foreach(path IN LISTS headers)
      get_property(owner GLOBAL PROPERTY TARGET_HEADERS_OWNER_${path})
      if(NOT owner)
        message(FATAL_ERROR "${path} belongs to no target: name it in target_headers() "
          "of the target in its folder's CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
endfunction()
