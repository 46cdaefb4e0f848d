# Compile settings for the project's own code, and helpers to declare modules and tests.

set(VANTREL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter)
# GCC 12 reports false positives inside std::string at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VANTREL_WARNINGS -Wno-restrict -Wno-stringop-overflow)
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
  target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vantrel_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with ctest.
function(vantrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "no_proxy=127.0.0.1,localhost\\;NO_PROXY=127.0.0.1,localhost\\;TZ=UTC\\;VANTREL_BINARY=${CMAKE_BINARY_DIR}/cmd/vantrel/vantrel\\;VANTREL_BUILD_DIR=${CMAKE_BINARY_DIR}\\;VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
