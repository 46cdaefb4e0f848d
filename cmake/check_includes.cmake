# Refuses an include of the project's own headers that crosses a dependency arrow the module
# did not declare. Run by the build for every library, test and program of the project (see
# vantrel_check_includes in project.cmake):
#
#   cmake -DNAME=<target> -DROOT=<source folder> -DMODULE_DIR=<folder of the module>
#         -DFILES=<a;b> -DIS_TEST=<ON|OFF> -DALLOWED=<folder;folder> -DSTAMP=<file>
#         -P check_includes.cmake
#
# An include "x/y/z.h" of one of the project's top folders must lie in one of ALLOWED: the
# module's own folder and the folders of the project modules it links, directly or not. The
# check follows includes into the module's own folder. A library's folder headers are all
# checked, except test_*.h: those are the tests' helpers, checked with the tests that use them.
cmake_minimum_required(VERSION 3.25)
set(_roots service internal testing proto cmd bench fuzz)

set(_queue ${FILES})
if(NOT IS_TEST)
  file(GLOB _headers ${ROOT}/${MODULE_DIR}/*.h)
  foreach(h IN LISTS _headers)
    get_filename_component(_base ${h} NAME)
    if(NOT _base MATCHES "^test_")
      list(APPEND _queue ${h})
    endif()
  endforeach()
endif()

set(_seen "")
set(_errors "")
while(_queue)
  list(POP_FRONT _queue f)
  if(f IN_LIST _seen OR NOT EXISTS ${f})
    continue()
  endif()
  list(APPEND _seen ${f})
  file(STRINGS ${f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    string(REGEX MATCH "^[^/]+" root "${inc}")
    if(NOT root IN_LIST _roots OR NOT inc MATCHES "/")
      continue()
    endif()
    get_filename_component(inc_dir ${inc} DIRECTORY)
    if(NOT inc_dir IN_LIST ALLOWED)
      string(APPEND _errors "  ${f}: #include \"${inc}\"\n")
    elseif(inc_dir STREQUAL MODULE_DIR)
      list(APPEND _queue ${ROOT}/${inc})
    endif()
  endforeach()
endwhile()

if(_errors)
  string(REPLACE ";" ", " _allowed "${ALLOWED}")
  message(FATAL_ERROR "${NAME} includes headers of modules it does not depend on:\n${_errors}"
                      "It may include from: ${_allowed}. Add the module to its DEPS, or leave the include out.")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
