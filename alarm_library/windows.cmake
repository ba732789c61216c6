# Ebbwatch.dll: the export table from ebbwatch.def, the version resource, the run-time linked in.
target_sources(Ebbwatch PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ebbwatch.def
  ${CMAKE_CURRENT_SOURCE_DIR}/version.rc)
set_target_properties(Ebbwatch PROPERTIES
  PREFIX ""
  OUTPUT_NAME Ebbwatch
  IMPORT_PREFIX "")
# Only the .def file decides what is exported: the dllexport marks in the public header and any in
# the static run-time libraries add nothing.
target_link_options(Ebbwatch PRIVATE -Wl,--no-undefined -Wl,--exclude-all-symbols)
set_property(TARGET Ebbwatch APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ebbwatch.def)
# The version resource's figures come from project(VERSION), through the generated header.
target_include_directories(Ebbwatch PRIVATE ${EBBWATCH_GENERATED_DIR})

# Ebbwatch.lib: an import library in the short-import form the MSVC linker (link.exe, lld-link)
# reads, made from the same .def file, beside mingw's Ebbwatch.dll.a. llvm-dlltool where found,
# else the mingw tool chain's dlltool.
find_program(EBBWATCH_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
  ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool DOC "dlltool that makes Ebbwatch.lib from ebbwatch.def")
if(EBBWATCH_DLLTOOL)
  set(EBBWATCH_MSVC_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/Ebbwatch.lib)
  add_custom_command(OUTPUT ${EBBWATCH_MSVC_IMPORT_LIBRARY}
    COMMAND ${EBBWATCH_DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_SOURCE_DIR}/ebbwatch.def
      -l ${EBBWATCH_MSVC_IMPORT_LIBRARY}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ebbwatch.def
    COMMENT "Making Ebbwatch.lib, the import library for the MSVC linker"
    VERBATIM)
  add_custom_target(ebbwatch_msvc_import_library ALL DEPENDS ${EBBWATCH_MSVC_IMPORT_LIBRARY})
  # Where the install rules find it.
  set_target_properties(ebbwatch_msvc_import_library PROPERTIES EBBWATCH_OUTPUT_FILE ${EBBWATCH_MSVC_IMPORT_LIBRARY})
else()
  message(WARNING "No llvm-dlltool or dlltool found (Debian: llvm): Ebbwatch.lib is not made")
endif()
