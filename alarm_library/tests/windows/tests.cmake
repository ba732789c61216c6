# The Windows-only tests, run under wine through CTest: Ebbwatch.dll's tables and version resource,
# its alarm path through its import table, unloading, the Windows platform layer, and two C hosts:
# one that loads the library by file name and one linked against its import library.

set(ebbwatch_windows_tests_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(ebbwatch_windows_test_support STATIC
  ${ebbwatch_windows_tests_dir}/pe_image.cpp
  ${ebbwatch_windows_tests_dir}/library_harness.cpp)
target_include_directories(ebbwatch_windows_test_support PUBLIC
  ${ebbwatch_windows_tests_dir} ${EBBWATCH_INCLUDE_DIR})
target_link_libraries(ebbwatch_windows_test_support PUBLIC Threads::Threads)

# Both load Ebbwatch.dll at run time from the folder they live in.
foreach(name dll_tests unload_tests)
  add_executable(ebbwatch_windows_${name} ${ebbwatch_windows_tests_dir}/${name}.cpp)
  target_link_libraries(ebbwatch_windows_${name} PRIVATE ebbwatch_windows_test_support GTest::gtest_main version)
  add_dependencies(ebbwatch_windows_${name} Ebbwatch)
  # Listed when CTest runs, under the emulator, so that building needs no wine.
  gtest_discover_tests(ebbwatch_windows_${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_PREFIX "windows." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endforeach()

add_executable(ebbwatch_windows_platform_tests ${ebbwatch_windows_tests_dir}/platform_windows_tests.cpp)
target_link_libraries(ebbwatch_windows_platform_tests PRIVATE
  ebbwatch_core ebbwatch_windows_test_support GTest::gtest_main)
gtest_discover_tests(ebbwatch_windows_platform_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_PREFIX "windows." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The memory probe through a fake of the system's queries, and in a job object made by the test.
add_executable(ebbwatch_windows_memory_probe_tests ${ebbwatch_windows_tests_dir}/memory_probe_windows_tests.cpp)
target_link_libraries(ebbwatch_windows_memory_probe_tests PRIVATE ebbwatch_core GTest::gtest_main)
gtest_discover_tests(ebbwatch_windows_memory_probe_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_PREFIX "windows." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_executable(ebbwatch_windows_c_host ${ebbwatch_windows_tests_dir}/c_host.c)
target_include_directories(ebbwatch_windows_c_host PRIVATE ${EBBWATCH_INCLUDE_DIR})
add_dependencies(ebbwatch_windows_c_host Ebbwatch)
add_test(NAME windows.c_host COMMAND ebbwatch_windows_c_host)
set_tests_properties(windows.c_host PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "all results as documented")

add_executable(ebbwatch_windows_linked_host ${ebbwatch_windows_tests_dir}/linked_host.c)
target_link_libraries(ebbwatch_windows_linked_host PRIVATE Ebbwatch)
add_test(NAME windows.linked_host COMMAND ebbwatch_windows_linked_host)
set_tests_properties(windows.linked_host PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "all results as documented")

# Process exit with a watch running: stopped by a plugin's static destructor at DLL detach (after the
# system has ended the worker's thread), from an atexit handler, or never. Each must exit at once
# with code 0.
add_library(ebbwatch_windows_exit_plugin SHARED ${ebbwatch_windows_tests_dir}/exit_plugin.cpp)
set_target_properties(ebbwatch_windows_exit_plugin PROPERTIES PREFIX "")
target_link_libraries(ebbwatch_windows_exit_plugin PRIVATE Ebbwatch)
add_executable(ebbwatch_windows_exit_host ${ebbwatch_windows_tests_dir}/exit_host.c)
target_link_libraries(ebbwatch_windows_exit_host PRIVATE Ebbwatch)
add_dependencies(ebbwatch_windows_exit_host ebbwatch_windows_exit_plugin)
foreach(mode IN ITEMS plugin atexit never)
  add_test(NAME windows.exit_host_stops_${mode} COMMAND ebbwatch_windows_exit_host ${mode})
  set_tests_properties(windows.exit_host_stops_${mode} PROPERTIES TIMEOUT 60)
endforeach()

# The import tables, read with objdump on the build machine: the library needs KERNEL32.dll and the
# C run-time only; the test programs may use other DLLs that come with Windows, never the
# compiler's run-time DLLs (libstdc++, libgcc, libwinpthread).
set(ebbwatch_c_runtime_dlls "msvcrt\\.dll|ucrtbase\\.dll|api-ms-win-crt-[a-z0-9-]+\\.dll")
add_test(NAME windows.dll_imports_only_kernel32_and_c_runtime
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
    "-DALLOWED=kernel32\\.dll|${ebbwatch_c_runtime_dlls}"
    -DFILES=$<TARGET_FILE:Ebbwatch>
    -P ${ebbwatch_windows_tests_dir}/check_imports.cmake)
set(ebbwatch_windows_test_programs
  ebbwatch_windows_dll_tests ebbwatch_windows_unload_tests ebbwatch_windows_platform_tests
  ebbwatch_windows_memory_probe_tests
  ebbwatch_windows_c_host ebbwatch_windows_linked_host ebbwatch_windows_exit_host)
if(TARGET ebbwatch_unit_tests)
  list(APPEND ebbwatch_windows_test_programs ebbwatch_unit_tests)
endif()
list(TRANSFORM ebbwatch_windows_test_programs REPLACE "(.+)" "$<TARGET_FILE:\\1>" OUTPUT_VARIABLE ebbwatch_windows_test_program_files)
add_test(NAME windows.test_programs_import_only_system_dlls
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
    "-DALLOWED=kernel32\\.dll|${ebbwatch_c_runtime_dlls}|version\\.dll|user32\\.dll|advapi32\\.dll|ebbwatch\\.dll"
    "-DFILES=${ebbwatch_windows_test_program_files}"
    -P ${ebbwatch_windows_tests_dir}/check_imports.cmake)
