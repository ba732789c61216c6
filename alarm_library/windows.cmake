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
