# The Windows suites, run under wine: the program's resources read back, the committed icon against
# its source, and the layer's Win32 backend with the program's logic; and the tools of the wine
# end-to-end run (the library's test double and the probe).

# Reads Ebbwatch_Test.exe back from its own folder (bin/).
# With the template data the other builds make their dialog from, to compare the two.
add_executable(ebbwatch_test_resources_test ${CMAKE_CURRENT_SOURCE_DIR}/resources/win32/resources_test.cpp
  ${EBBWATCH_TEST_RESOURCE_DIR}/dialog_template.cpp
  ${PROJECT_SOURCE_DIR}/test_program/layer/win32/program_file.cpp)
target_compile_definitions(ebbwatch_test_resources_test PRIVATE UNICODE _UNICODE)
target_include_directories(ebbwatch_test_resources_test PRIVATE ${EBBWATCH_TEST_RESOURCE_DIR} ${PROJECT_SOURCE_DIR}/test_program/layer/win32)
target_link_libraries(ebbwatch_test_resources_test PRIVATE ebbwatch_test_layer GTest::gtest_main version)
add_dependencies(ebbwatch_test_resources_test Ebbwatch_Test)
add_test(NAME test_program.windows.resources COMMAND ebbwatch_test_resources_test)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME test_program.windows.icon_matches_source
    COMMAND Python3::Interpreter ${EBBWATCH_TEST_RESOURCE_DIR}/make_icon.py --check
      ${EBBWATCH_TEST_RESOURCE_DIR}/icon_source.png ${EBBWATCH_TEST_WIN32_RESOURCE_DIR}/Ebbwatch_Test.ico)
endif()

# The layer's Win32 backend with the program's logic and resources, beside Ebbwatch.dll in bin/.
# Its dialogs need a display: a private one, with a window manager, for the test's run.
add_executable(ebbwatch_test_layer_win32_test
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/layer_life_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/posted_calls_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/program_file_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/windows_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/windows_keyboard_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/allocation_refusal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32_test_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32_ui.cpp
  ${EBBWATCH_TEST_WIN32_RESOURCE_DIR}/Ebbwatch_Test.rc)
target_include_directories(ebbwatch_test_layer_win32_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(ebbwatch_test_layer_win32_test PRIVATE ebbwatch_test_win32_logic ebbwatch_test_win32_layer GTest::gtest)
add_dependencies(ebbwatch_test_layer_win32_test Ebbwatch)
find_program(EBBWATCH_XVFB Xvfb)
if(EBBWATCH_XVFB AND EBBWATCH_WINE)
  add_test(NAME test_program.windows.layer
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/support/with_x_display.sh ${EBBWATCH_WINE} $<TARGET_FILE:ebbwatch_test_layer_win32_test>)
  # Each dialog test takes about 2 s under wine.
  set_tests_properties(test_program.windows.layer PROPERTIES RUN_SERIAL ON TIMEOUT 300)
endif()

add_subdirectory(e2e)
