# Compile settings for the project's own code, and helpers to declare modules and tests.

# The program is packaged for Debian, under /usr. A fresh build tree's install prefix follows,
# so an install from it lays out the files as the package does.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)
set(VANTREL_PACKAGE_PREFIX /usr)

# The warnings of the project's own code, linked by every target of it. They stop the build
# through COMPILE_WARNING_AS_ERROR (see the top CMakeLists.txt), not a -Werror of their own.
add_library(vantrel_warnings INTERFACE)
target_compile_options(vantrel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
# GCC 12 reports false positives inside std::string at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vantrel_warnings INTERFACE -Wno-restrict -Wno-stringop-overflow)
endif()

if(VANTREL_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${VANTREL_SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined -g)
endif()

# vantrel_library(NAME SOURCES ... DEPS ...): one static library for one module folder.
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE vantrel_warnings)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vantrel_module(${name})
endfunction()

# Marks a target as a module of the project whose includes the build checks: its folder's
# headers and the given sources may include only from its own folder and from the folders
# of the project modules it links.
function(vantrel_module name)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES VANTREL_MODULE_DIR "${dir}")
  set_property(GLOBAL APPEND PROPERTY VANTREL_MODULES ${name})
endfunction()

# The folders a module may include from: its own and those of every project module it links.
function(_vantrel_allowed_dirs name out)
  set(seen "")
  set(queue ${name})
  set(dirs "")
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(dir ${t} VANTREL_MODULE_DIR)
    if(NOT dir)
      continue()
    endif()
    list(APPEND dirs ${dir})
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links ilinks)
      if(TARGET ${l})
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Adds the include check to every module; called once, after all targets exist. A library's
# check covers its sources and its folder's headers, a test's or program's its sources, and
# both follow includes into their own folder (cmake/check_includes.cmake).
function(vantrel_check_includes)
  get_property(modules GLOBAL PROPERTY VANTREL_MODULES)
  foreach(name IN LISTS modules)
    _vantrel_allowed_dirs(${name} allowed)
    get_target_property(dir ${name} VANTREL_MODULE_DIR)
    get_target_property(type ${name} TYPE)
    get_target_property(sources ${name} SOURCES)
    set(files "")
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${PROJECT_SOURCE_DIR}/${dir}/${s})
      endif()
      # Generated sources live in the build folder, which may sit inside the source folder.
      if(s MATCHES "^${PROJECT_SOURCE_DIR}/" AND NOT s MATCHES "^${CMAKE_BINARY_DIR}/")
        list(APPEND files ${s})
      endif()
    endforeach()
    set(test OFF)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      set(test ON)
    endif()
    # Looked at again by every build, so a header moved or removed does not leave the build
    # directory waiting for a file that is gone.
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    set(stamp ${CMAKE_BINARY_DIR}/include-checks/${name}.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DROOT=${PROJECT_SOURCE_DIR} -DMODULE_DIR=${dir} "-DFILES=${files}"
              -DIS_TEST=${test} "-DALLOWED=${allowed}"
              -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      DEPENDS ${files} ${headers} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
      COMMENT "Checking the includes of ${name}"
      VERBATIM)
    add_custom_target(${name}_includes DEPENDS ${stamp})
    add_dependencies(${name} ${name}_includes)
  endforeach()
endfunction()

# vantrel_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with ctest.
# Nothing without BUILD_TESTING.
function(vantrel_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vantrel_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vantrel_module(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The tests' environment goes in front of the command through env: gtest_discover_tests
  # loses the escaped semicolons of an ENVIRONMENT list, which left only its first entry.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;no_proxy=127.0.0.1,localhost;NO_PROXY=127.0.0.1,localhost;TZ=UTC;VANTREL_BINARY=${CMAKE_BINARY_DIR}/cmd/vantrel/vantrel")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
