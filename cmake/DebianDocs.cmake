# Linux documents, laid out as Debian wants them: /usr/share/doc/<package>/ for each of the three
# packages, with the licence as "copyright", CHANGELOG.md as "changelog.gz" and a Debian-format
# changelog.Debian.gz whose entries point into it; the manual pages (gzipped, links for the three
# functions) under share/man. The example host goes with the development package.
file(STRINGS ${EBBWATCH_CHANGELOG} release_heading
  REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9]+-[0-9]+-[0-9]+$")
string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+$" release_date "${release_heading}")
if(NOT release_date)
  message(FATAL_ERROR "CHANGELOG.md has no \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" entry")
endif()
execute_process(COMMAND date -u -R -d "${release_date}" OUTPUT_VARIABLE release_date_rfc2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(debian_docs ${PROJECT_BINARY_DIR}/package/debian-docs)
set(release_entry "ebbwatch (${PROJECT_VERSION}-${EBBWATCH_DEBIAN_RELEASE}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: see its section in changelog.gz beside this file.

 -- ${EBBWATCH_PACKAGE_CONTACT}  ${release_date_rfc2822}
")
if(EBBWATCH_UNRELEASED_WORK)
  # Dated when configured (or at SOURCE_DATE_EPOCH), after the release it follows.
  string(TIMESTAMP unreleased_date_rfc2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog_debian "ebbwatch (${EBBWATCH_DEBIAN_VERSION}) UNRELEASED; urgency=medium

  * Unreleased work after ${PROJECT_VERSION}: see the Unreleased section of
    changelog.gz beside this file.

 -- ${EBBWATCH_PACKAGE_CONTACT}  ${unreleased_date_rfc2822}

${release_entry}")
else()
  set(changelog_debian "${release_entry}")
endif()
file(WRITE ${debian_docs}/changelog.Debian "${changelog_debian}")
execute_process(COMMAND gzip -9nc INPUT_FILE ${debian_docs}/changelog.Debian
  OUTPUT_FILE ${debian_docs}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${EBBWATCH_CHANGELOG}
  OUTPUT_FILE ${debian_docs}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

# Manual pages: docs/man/*.in with the version and release date filled in, gzipped as Debian has
# them (man reads them so everywhere). ebbwatch(3) is also found as each function's name.
set(man_sources ${PROJECT_SOURCE_DIR}/docs/man)
set(man_built ${PROJECT_BINARY_DIR}/package/man)
set(EBBWATCH_MAN_DATE ${release_date})
foreach(page ebbwatch.3 Ebbwatch_Test.1)
  configure_file(${man_sources}/${page}.in ${man_built}/${page} @ONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${man_built}/${page}
    OUTPUT_FILE ${man_built}/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(MAKE_DIRECTORY ${man_built}/links)
foreach(function entrance set_call_back_alarm_function terminate_ebbwatch)
  file(CREATE_LINK ebbwatch.3.gz ${man_built}/links/${function}.3.gz SYMBOLIC)
  install(FILES ${man_built}/links/${function}.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT development)
endforeach()
install(FILES ${man_built}/ebbwatch.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
if(TARGET Ebbwatch_Test)
  install(FILES ${man_built}/Ebbwatch_Test.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
endif()

set(components runtime development)
if(TARGET Ebbwatch_Test)
  list(APPEND components program)
endif()
foreach(component ${components})
  string(TOUPPER ${component} component_upper)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${EBBWATCH_DEBIAN_${component_upper}_PACKAGE})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} RENAME copyright COMPONENT ${component})
  install(FILES ${debian_docs}/changelog.Debian.gz ${debian_docs}/changelog.gz
    DESTINATION ${doc_dir} COMPONENT ${component})
  if(component STREQUAL "development")
    install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/take_memory.c
      DESTINATION ${doc_dir}/examples COMPONENT ${component})
  endif()
endforeach()
