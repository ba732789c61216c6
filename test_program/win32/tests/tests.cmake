# Tests of the Windows program: its resources read back under wine, the committed icon against its
# source, and the parts of the wine end-to-end run (the library's test double and the probe).

# Reads Ebbwatch_Test.exe back from its own folder (bin/).
# With the template data the other builds make their dialog from, to compare the two.
add_executable(ebbwatch_test_resources_test ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dialog_template.cpp)
target_compile_definitions(ebbwatch_test_resources_test PRIVATE UNICODE _UNICODE)
target_include_directories(ebbwatch_test_resources_test PRIVATE ${EBBWATCH_TEST_RESOURCE_DIR})
target_link_libraries(ebbwatch_test_resources_test PRIVATE ebbwatch_test_layer GTest::gtest_main version)
add_dependencies(ebbwatch_test_resources_test Ebbwatch_Test)
add_test(NAME test_program.windows.resources COMMAND ebbwatch_test_resources_test)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME test_program.windows.icon_matches_source
    COMMAND Python3::Interpreter ${EBBWATCH_TEST_RESOURCE_DIR}/make_icon.py --check
      ${EBBWATCH_TEST_RESOURCE_DIR}/icon_source.png ${EBBWATCH_TEST_RESOURCE_DIR}/Ebbwatch_Test.ico)
endif()

# The end-to-end run's stand-in for Ebbwatch.dll, kept out of bin/ so that it never replaces the real one.
set(EBBWATCH_TEST_E2E_DIR ${PROJECT_BINARY_DIR}/e2e)
add_library(ebbwatch_test_double SHARED
  ${CMAKE_CURRENT_LIST_DIR}/fake_ebbwatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_ebbwatch.def)
target_include_directories(ebbwatch_test_double PRIVATE ${EBBWATCH_INCLUDE_DIR})
target_compile_definitions(ebbwatch_test_double PRIVATE UNICODE _UNICODE EBBWATCH_BUILDING_SHARED)
set_target_properties(ebbwatch_test_double PROPERTIES
  OUTPUT_NAME Ebbwatch PREFIX "" IMPORT_PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${EBBWATCH_TEST_E2E_DIR}/double
  ARCHIVE_OUTPUT_DIRECTORY ${EBBWATCH_TEST_E2E_DIR}/double)
target_link_options(ebbwatch_test_double PRIVATE -Wl,--exclude-all-symbols)

add_executable(ebbwatch_test_e2e_probe ${CMAKE_CURRENT_LIST_DIR}/e2e_probe.cpp)
target_compile_definitions(ebbwatch_test_e2e_probe PRIVATE UNICODE _UNICODE)
set_target_properties(ebbwatch_test_e2e_probe PROPERTIES
  OUTPUT_NAME e2e_probe RUNTIME_OUTPUT_DIRECTORY ${EBBWATCH_TEST_E2E_DIR})

# The layer's Win32 backend with the program's logic and resources, beside Ebbwatch.dll in bin/.
# Its dialogs need a display: a private Xvfb for the test's run.
add_executable(ebbwatch_test_layer_win32_test
  ${CMAKE_CURRENT_LIST_DIR}/layer_win32_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/allocation_refusal.cpp
  ${EBBWATCH_TEST_RESOURCE_DIR}/Ebbwatch_Test.rc)
target_include_directories(ebbwatch_test_layer_win32_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(ebbwatch_test_layer_win32_test PRIVATE ebbwatch_test_win32_logic ebbwatch_test_win32_layer GTest::gtest)
add_dependencies(ebbwatch_test_layer_win32_test Ebbwatch)
find_program(EBBWATCH_XVFB Xvfb)
if(EBBWATCH_XVFB AND EBBWATCH_WINE)
  add_test(NAME test_program.windows.layer
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/with_xvfb.sh ${EBBWATCH_WINE} $<TARGET_FILE:ebbwatch_test_layer_win32_test>)
  set_tests_properties(test_program.windows.layer PROPERTIES RUN_SERIAL ON TIMEOUT 120)
endif()
