# The Linux suite: the program's logic and the layer over the Qt backend on the offscreen platform,
# against fake libraries built beside the test executable (which is named Ebbwatch_Test, as the
# program is, so that its message boxes carry the program's title).
set(tests_folder ${PROJECT_BINARY_DIR}/bin/test_program_tests)

# The fake library under the real one's file name, and one for each export a broken library lacks
# (libfake_ebbwatch_no_entrance.so, ..._no_register.so, ..._no_terminate.so).
add_library(ebbwatch_fake_library SHARED support/fake_ebbwatch.cpp)
set_target_properties(ebbwatch_fake_library PROPERTIES OUTPUT_NAME Ebbwatch VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set(fakes ebbwatch_fake_library)
set(partial_fakes)
foreach(lacking entrance register terminate)
  add_library(ebbwatch_fake_no_${lacking} SHARED support/fake_ebbwatch_lacking.cpp)
  string(TOUPPER ${lacking} lacking_upper)
  target_compile_definitions(ebbwatch_fake_no_${lacking} PRIVATE FAKE_LACKS_${lacking_upper})
  set_target_properties(ebbwatch_fake_no_${lacking} PROPERTIES OUTPUT_NAME fake_ebbwatch_no_${lacking})
  list(APPEND fakes ebbwatch_fake_no_${lacking})
  list(APPEND partial_fakes ebbwatch_fake_no_${lacking})
endforeach()
foreach(fake ${fakes})
  target_include_directories(${fake} PRIVATE ${EBBWATCH_INCLUDE_DIR})
  target_link_libraries(${fake} PRIVATE Threads::Threads)
  set_target_properties(${fake} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${tests_folder} CXX_VISIBILITY_PRESET hidden)
endforeach()

add_executable(ebbwatch_test_program_tests
  app/test_app_test.cpp
  app/test_dialog_test.cpp
  app/test_run_test.cpp
  layer/mfc_layer_test.cpp
  layer/qt/dialog_window_test.cpp
  layer/qt/dialog_window_keyboard_test.cpp
  layer/qt/posted_calls_test.cpp
  support/allocation_refusal.cpp
  support/qt_program_fixture.cpp
  support/qt_test_main.cpp
  support/qt_ui.cpp)
target_include_directories(ebbwatch_test_program_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support ${PROJECT_SOURCE_DIR}/common)
# Linked to the fake for its test controls; the program's press loads the same file by its path.
# QtTest gives keys and clicks as the window system does (to the focused widget, with its focus rules).
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(ebbwatch_test_program_tests PRIVATE ebbwatch_test_logic ebbwatch_test_layer_qt
  ebbwatch_fake_library GTest::gtest Qt6::Test)
set_target_properties(ebbwatch_test_program_tests PROPERTIES
  OUTPUT_NAME Ebbwatch_Test RUNTIME_OUTPUT_DIRECTORY ${tests_folder})
add_dependencies(ebbwatch_test_program_tests ${partial_fakes})
gtest_discover_tests(ebbwatch_test_program_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
# The same tests with the threads' order perturbed: the UI thread held 20 ms after each press, and
# the memory-pressure thread held 20 ms after each pass (thread_order_delays.h). Their outcome must
# not depend on which thread runs first.
foreach(held press pass)
  add_test(NAME test_program.logic_with_${held}_delay COMMAND ebbwatch_test_program_tests --${held}_delay_ms=20)
  set_tests_properties(test_program.logic_with_${held}_delay PROPERTIES TIMEOUT 300
    ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endforeach()
