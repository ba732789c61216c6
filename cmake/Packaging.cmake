# CPack: on Linux the Debian packages libebbwatch2 (the library), libebbwatch-dev (what a host
# builds with) and ebbwatch-test (the desktop program), one per install component; on Windows one
# zip with everything. `cpack` in the build folder makes them (after the build).
set(CPACK_PACKAGE_NAME Ebbwatch)
set(CPACK_PACKAGE_VENDOR Corvale)
set(CPACK_PACKAGE_CONTACT "${EBBWATCH_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# 2.0.1, or 2.0.1+unreleased when built from work after that release (see Install.cmake).
set(CPACK_PACKAGE_VERSION ${EBBWATCH_PACKAGE_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  if(TARGET Ebbwatch_Test)
    list(APPEND CPACK_COMPONENTS_ALL program)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${EBBWATCH_DEBIAN_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends computed from the binaries' own dynamic sections (dpkg-shlibdeps, from dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(exact_library "${EBBWATCH_DEBIAN_RUNTIME_PACKAGE} (= ${EBBWATCH_DEBIAN_VERSION})")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${EBBWATCH_DEBIAN_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The shlibs file, from which other packages' Depends on the library are computed (only the
  # library package holds a shared object), and the trigger that runs ldconfig.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/debian-control/triggers CONTENT "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/debian-control/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The paragraph every package's description opens with.
  set(ebbwatch_package_description "Ebbwatch watches physical memory from a background thread, every 10 ms, and
calls the host's alarm function whenever the available memory is at or below
a tenth of the installed memory (or of the memory cgroup's limit).
")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "low-memory alarm library
${ebbwatch_package_description}
This package holds the shared library libEbbwatch.so.${PROJECT_VERSION_MAJOR}.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${EBBWATCH_DEBIAN_DEVELOPMENT_PACKAGE})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${exact_library}")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "low-memory alarm library - development files
${ebbwatch_package_description}
This package holds the header ebbwatch/ebbwatch.h, the libEbbwatch.so link,
the CMake package (target Ebbwatch::Ebbwatch), the pkg-config file ebbwatch.pc
and an example host.")

  set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${EBBWATCH_DEBIAN_PROGRAM_PACKAGE})
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
  # Loaded at run time, so dpkg-shlibdeps cannot see it.
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${exact_library}")
  set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "low-memory alarm library - test program
${ebbwatch_package_description}
This package holds Ebbwatch_Test, a one-button desktop program (Qt 6) that
takes memory until the library's alarm fires, and shows the alarm message.")
endif()

include(CPack)
