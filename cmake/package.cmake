# Install rules and the Debian package (`make package`: build/vantrel_<version>_amd64.deb).
# Paths follow Debian 12: the program under /usr, the unit under /lib/systemd/system, the
# configuration under /etc (a conffile, so an upgrade keeps the operator's edits).

include(GNUInstallDirs)

set(VANTREL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VANTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vantrel)
# Directories 0755 and files 0644 whatever the umask of the shell that builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_vantrel_file_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants its changelog and manual pages compressed without a name or time stamp, so
# the same sources give the same package bytes. Redone when a source changes.
set(_vantrel_gz_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_vantrel_gz_dir})
foreach(pair "changelog|changelog.gz" "vantrel.1|vantrel.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 out)
  execute_process(COMMAND gzip -9n -c ${VANTREL_PACKAGING_DIR}/${src}
    OUTPUT_FILE ${_vantrel_gz_dir}/${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of packaging/${src} failed: ${rc}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VANTREL_PACKAGING_DIR}/${src})
endforeach()

# The changelog's latest entry names the version the package carries.
file(STRINGS ${VANTREL_PACKAGING_DIR}/changelog _vantrel_changelog_top LIMIT_COUNT 1)
if(NOT _vantrel_changelog_top MATCHES "^vantrel \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for ${PROJECT_VERSION} at its top: "
                  "the package's changelog would not describe the packaged version")
endif()

install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/vantrel.service DESTINATION /lib/systemd/system
  PERMISSIONS ${_vantrel_file_perms})
install(FILES ${PROJECT_SOURCE_DIR}/examples/vantrel.yaml DESTINATION /etc/vantrel
  PERMISSIONS ${_vantrel_file_perms})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${VANTREL_PACKAGING_DIR}/copyright
  ${_vantrel_gz_dir}/changelog.gz DESTINATION ${VANTREL_DOC_DIR} PERMISSIONS ${_vantrel_file_perms})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${VANTREL_DOC_DIR}/examples
  FILE_PERMISSIONS ${_vantrel_file_perms})
install(FILES ${_vantrel_gz_dir}/vantrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  PERMISSIONS ${_vantrel_file_perms})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${VANTREL_PACKAGE_PREFIX})
set(CPACK_PACKAGE_CONTACT "vantrel maintainers <maintainers@users.noreply.c-seed-c43223e8.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvel manual-approval job worker for Zeebe")
# Debian's extended description: lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "vantrel asks a Zeebe gateway for the jobs of the manual-approval step of
Korvel BPMN processes, resolves the step configuration of each job against
the job variables and platform data, and saves the approval flow task in the
platform's flow service. The package holds the program (with its Prometheus
metrics and health endpoint, served when VANTREL_METRICS_ADDRESS is set), a
systemd unit (vantrel.service, not enabled at install) and its configuration
/etc/vantrel/vantrel.yaml.")
# The program as installed is stripped; the build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded when first called (https, proxies, OAuth), so the program's NEEDED list
# does not show it: name it here; the computed dependencies are added to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VANTREL_PACKAGING_DIR}/conffiles ${VANTREL_PACKAGING_DIR}/postinst
  ${VANTREL_PACKAGING_DIR}/prerm ${VANTREL_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Absolute destinations (/etc, /lib) are the point of a system package.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)

# The package built from this tree, listed, described, extracted (never installed) and
# checked by lintian: ctest -L package. Sanitizer and fuzz builds are not for packaging.
if(NOT VANTREL_SANITIZE AND NOT VANTREL_FUZZ)
  set(_vantrel_pkg_work ${CMAKE_BINARY_DIR}/package-test)
  foreach(step build contents control program metrics unit confined lintian)
    add_test(NAME Package.${step}
      COMMAND bash ${VANTREL_PACKAGING_DIR}/package_test.sh ${step} ${_vantrel_pkg_work}
              ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
    set_tests_properties(Package.${step} PROPERTIES LABELS package TIMEOUT 300
      ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC")
    if(step STREQUAL "build")
      set_tests_properties(Package.${step} PROPERTIES FIXTURES_SETUP vantrel_deb)
    else()
      set_tests_properties(Package.${step} PROPERTIES FIXTURES_REQUIRED vantrel_deb)
    endif()
  endforeach()
endif()
