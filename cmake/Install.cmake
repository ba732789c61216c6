# Install rules, the CMake package (Ebbwatch::Ebbwatch) and the pkg-config file ebbwatch.pc.
# Components: "runtime" (the shared library), "development" (header, link-time files, packages,
# example) and "program" (Ebbwatch_Test); the Debian packages are made one per component.
include(CMakePackageConfigHelpers)

# The packages' version. project(VERSION) is the last release; CHANGELOG.md's "## [Unreleased]"
# section lists the work done since. While it lists any, packages are built from unreleased work and
# say so: 2.0.1+unreleased sorts after the release 2.0.1 and before the next one, for dpkg as for a
# reader. The library's own file names, SONAME and header keep the release's numbers.
set(EBBWATCH_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${EBBWATCH_CHANGELOG})
file(READ ${EBBWATCH_CHANGELOG} changelog_text)
string(FIND "${changelog_text}" "\n## [Unreleased]" unreleased_at)
set(EBBWATCH_UNRELEASED_WORK FALSE)
if(unreleased_at GREATER_EQUAL 0)
  string(SUBSTRING "${changelog_text}" ${unreleased_at} -1 unreleased_text)
  string(SUBSTRING "${unreleased_text}" 1 -1 unreleased_text)
  string(FIND "${unreleased_text}" "\n## " next_section_at)
  string(SUBSTRING "${unreleased_text}" 0 ${next_section_at} unreleased_text)
  if(unreleased_text MATCHES "\n- ")
    set(EBBWATCH_UNRELEASED_WORK TRUE)
  endif()
endif()
if(EBBWATCH_UNRELEASED_WORK)
  set(EBBWATCH_PACKAGE_VERSION ${PROJECT_VERSION}+unreleased)
else()
  set(EBBWATCH_PACKAGE_VERSION ${PROJECT_VERSION})
endif()

# The Debian packages' names and version, also used for their document folders.
set(EBBWATCH_DEBIAN_RUNTIME_PACKAGE libebbwatch${PROJECT_VERSION_MAJOR})
set(EBBWATCH_DEBIAN_DEVELOPMENT_PACKAGE libebbwatch-dev)
set(EBBWATCH_DEBIAN_PROGRAM_PACKAGE ebbwatch-test)
set(EBBWATCH_DEBIAN_RELEASE 1)
set(EBBWATCH_DEBIAN_VERSION ${EBBWATCH_PACKAGE_VERSION}-${EBBWATCH_DEBIAN_RELEASE})
set(EBBWATCH_PACKAGE_CONTACT "Ebbwatch maintainers <maintainers@corvale.example>")

set(EBBWATCH_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ebbwatch)

install(TARGETS Ebbwatch EXPORT EbbwatchTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${EBBWATCH_INCLUDE_DIR}/ebbwatch/ebbwatch.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ebbwatch COMPONENT development)
if(WIN32)
  # The .def file and, where it was made, the MSVC linker's import library beside Ebbwatch.dll.a.
  install(FILES ${PROJECT_SOURCE_DIR}/alarm_library/ebbwatch.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  if(TARGET ebbwatch_msvc_import_library)
    get_target_property(msvc_import_library ebbwatch_msvc_import_library EBBWATCH_OUTPUT_FILE)
    install(FILES ${msvc_import_library} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
endif()

# find_package(Ebbwatch 2 CONFIG): the imported target, relocatable, any 2.x satisfies a request for 2.
install(EXPORT EbbwatchTargets NAMESPACE Ebbwatch:: DESTINATION ${EBBWATCH_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/EbbwatchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/EbbwatchConfig.cmake INSTALL_DESTINATION ${EBBWATCH_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/EbbwatchConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/EbbwatchConfig.cmake
  ${PROJECT_BINARY_DIR}/package/EbbwatchConfigVersion.cmake
  DESTINATION ${EBBWATCH_CMAKE_PACKAGE_DIR} COMPONENT development)

# ebbwatch.pc. On Linux it names the prefix the files are installed under, as absolute paths
# (/usr/lib/x86_64-linux-gnu, not .../pkgconfig/../../lib): the prefix is known only when
# installing (cmake --install --prefix may change it), so the file is written then, from a copy made
# now with everything else filled in. DESTDIR (which CPack's Debian packages use) is not part of the
# prefix. In the Windows zip, which the user unpacks anywhere, it finds its prefix from its own folder.
set(EBBWATCH_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(EBBWATCH_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(EBBWATCH_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(WIN32)
  file(RELATIVE_PATH EBBWATCH_PC_PREFIX_FROM_PCFILEDIR /prefix/${EBBWATCH_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" EBBWATCH_PC_PREFIX_FROM_PCFILEDIR "${EBBWATCH_PC_PREFIX_FROM_PCFILEDIR}")
  set(EBBWATCH_PC_PREFIX "\${pcfiledir}/${EBBWATCH_PC_PREFIX_FROM_PCFILEDIR}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ebbwatch.pc.in ${PROJECT_BINARY_DIR}/package/ebbwatch.pc @ONLY)
else()
  # The prefix stays a placeholder in the copy; the install fills it in (without a trailing slash).
  set(EBBWATCH_PC_PREFIX "@EBBWATCH_PC_PREFIX@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ebbwatch.pc.in ${PROJECT_BINARY_DIR}/package/ebbwatch.pc.in @ONLY)
  install(CODE "
    string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" EBBWATCH_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/ebbwatch.pc.in\" \"${PROJECT_BINARY_DIR}/package/ebbwatch.pc\" @ONLY)"
    COMPONENT development)
endif()
install(FILES ${PROJECT_BINARY_DIR}/package/ebbwatch.pc DESTINATION ${EBBWATCH_PKGCONFIG_DIR}
  COMPONENT development)

# Ebbwatch_Test loads the library from its own folder only.
if(TARGET Ebbwatch_Test)
  if(WIN32)
    install(TARGETS Ebbwatch_Test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  else()
    # In its own folder under libexec with a link to the installed library beside it, and a link
    # to it in bin/ (/proc/self/exe names the real file, so its folder is the private one).
    set(EBBWATCH_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/ebbwatch)
    install(TARGETS Ebbwatch_Test RUNTIME DESTINATION ${EBBWATCH_PROGRAM_DIR} COMPONENT program)
    set(links ${PROJECT_BINARY_DIR}/package/links)
    file(RELATIVE_PATH library_from_program /prefix/${EBBWATCH_PROGRAM_DIR}
      /prefix/${CMAKE_INSTALL_LIBDIR}/libEbbwatch.so.${PROJECT_VERSION_MAJOR})
    file(RELATIVE_PATH program_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${EBBWATCH_PROGRAM_DIR}/Ebbwatch_Test)
    file(MAKE_DIRECTORY ${links}/program ${links}/bin)
    file(CREATE_LINK ${library_from_program} ${links}/program/libEbbwatch.so.${PROJECT_VERSION_MAJOR} SYMBOLIC)
    file(CREATE_LINK ${program_from_bin} ${links}/bin/Ebbwatch_Test SYMBOLIC)
    install(FILES ${links}/program/libEbbwatch.so.${PROJECT_VERSION_MAJOR}
      DESTINATION ${EBBWATCH_PROGRAM_DIR} COMPONENT program)
    install(FILES ${links}/bin/Ebbwatch_Test DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  endif()
endif()

# Documents. Windows: at the top of the folder (the zip). Linux: one folder per Debian package,
# each with the licence as its copyright file, the changelog and a Debian-format changelog, and the
# manual pages.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION . COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    COMPONENT development)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/DebianDocs.cmake)
endif()
