# Ebbwatch_Test.exe: the program's logic over the layer's Win32 backend, with its resources; a
# 64-bit GUI program with the run-time linked in (the toolchain's -static), beside Ebbwatch.dll in bin/.
set(EBBWATCH_TEST_WIN32_RESOURCE_DIR ${EBBWATCH_TEST_RESOURCE_DIR}/win32)

# The layer: its backend-neutral part and the Win32 backend, shared by the program and its tests.
add_library(ebbwatch_test_win32_layer STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/mfc_layer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/posted_calls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/windows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/layer_life.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/program_file.cpp)
target_include_directories(ebbwatch_test_win32_layer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32)
target_compile_definitions(ebbwatch_test_win32_layer PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0601)
target_link_libraries(ebbwatch_test_win32_layer PUBLIC ebbwatch_test_layer comctl32 Threads::Threads)

# The program's logic, compiled once for the program and for the backend's tests.
add_library(ebbwatch_test_win32_logic OBJECT ${EBBWATCH_TEST_LOGIC_SOURCES})
target_compile_definitions(ebbwatch_test_win32_logic PRIVATE [[EBBWATCH_LIBRARY_FILE_NAME=L"Ebbwatch.dll"]])
# The resources' folder, and the generated figures of their version resource (from project(VERSION)).
target_include_directories(ebbwatch_test_win32_logic PUBLIC ${EBBWATCH_TEST_APP_DIR} ${EBBWATCH_GENERATED_DIR})
target_link_libraries(ebbwatch_test_win32_logic PUBLIC ebbwatch_test_win32_layer)

add_executable(Ebbwatch_Test WIN32
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/win32/main_win32.cpp
  ${EBBWATCH_TEST_WIN32_RESOURCE_DIR}/Ebbwatch_Test.rc)
target_link_libraries(Ebbwatch_Test PRIVATE ebbwatch_test_win32_logic ebbwatch_test_win32_layer)
target_link_options(Ebbwatch_Test PRIVATE -municode)
# Not linked: loaded at run time from the program's folder, so built beside it.
add_dependencies(Ebbwatch_Test Ebbwatch)
set_source_files_properties(${EBBWATCH_TEST_WIN32_RESOURCE_DIR}/Ebbwatch_Test.rc PROPERTIES OBJECT_DEPENDS
  "${EBBWATCH_TEST_WIN32_RESOURCE_DIR}/Ebbwatch_Test.ico;${EBBWATCH_TEST_WIN32_RESOURCE_DIR}/Ebbwatch_Test.manifest;${EBBWATCH_TEST_RESOURCE_DIR}/resource.h;${EBBWATCH_TEST_RESOURCE_DIR}/resource_ids.h")

if(EBBWATCH_BUILD_TESTS)
  add_subdirectory(tests)
endif()
