# Linux documents, laid out as Debian wants them: /usr/share/doc/<package>/ for each of the three
# packages, with the licence as "copyright" and a Debian-format changelog.Debian.gz dated from
# CHANGELOG.md's entry for this version. The example host goes with the development package.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release_heading
  REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9]+-[0-9]+-[0-9]+$")
string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+$" release_date "${release_heading}")
if(NOT release_date)
  message(FATAL_ERROR "CHANGELOG.md has no \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" entry")
endif()
execute_process(COMMAND date -u -R -d "${release_date}" OUTPUT_VARIABLE release_date_rfc2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(debian_docs ${PROJECT_BINARY_DIR}/package/debian-docs)
file(CONFIGURE OUTPUT ${debian_docs}/changelog.Debian CONTENT
"ebbwatch (@EBBWATCH_DEBIAN_VERSION@) unstable; urgency=medium

  * Release @PROJECT_VERSION@: see CHANGELOG.md in the sources for what it holds.

 -- @EBBWATCH_PACKAGE_CONTACT@  @release_date_rfc2822@
" @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${debian_docs}/changelog.Debian
  OUTPUT_FILE ${debian_docs}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)

set(components runtime development)
if(TARGET Ebbwatch_Test)
  list(APPEND components program)
endif()
foreach(component ${components})
  string(TOUPPER ${component} component_upper)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${EBBWATCH_DEBIAN_${component_upper}_PACKAGE})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} RENAME copyright COMPONENT ${component})
  install(FILES ${debian_docs}/changelog.Debian.gz DESTINATION ${doc_dir} COMPONENT ${component})
  if(component STREQUAL "development")
    install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c DESTINATION ${doc_dir}/examples COMPONENT ${component})
  endif()
endforeach()
