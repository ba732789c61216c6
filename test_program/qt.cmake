# The Linux build of Ebbwatch_Test: the layer's Qt 6 Widgets backend, the program and its tests.
find_package(Qt6 COMPONENTS Widgets)
if(NOT Qt6_FOUND)
  message(WARNING "Qt 6 Widgets not found (Debian: qt6-base-dev): Ebbwatch_Test is not built")
  return()
endif()

add_library(ebbwatch_test_layer_qt STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/mfc_layer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/layer_qt.cpp)
target_include_directories(ebbwatch_test_layer_qt PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt)
target_link_libraries(ebbwatch_test_layer_qt PUBLIC ebbwatch_test_layer Qt6::Widgets Threads::Threads ${CMAKE_DL_LIBS})
# On X11 the backend keeps an empty dialog title empty through xcb, which Qt itself is built on.
find_path(EBBWATCH_XCB_INCLUDE_DIR xcb/xcb.h)
find_library(EBBWATCH_XCB_LIBRARY xcb)
if(EBBWATCH_XCB_INCLUDE_DIR AND EBBWATCH_XCB_LIBRARY)
  target_include_directories(ebbwatch_test_layer_qt PRIVATE ${EBBWATCH_XCB_INCLUDE_DIR})
  target_link_libraries(ebbwatch_test_layer_qt PRIVATE ${EBBWATCH_XCB_LIBRARY})
  target_compile_definitions(ebbwatch_test_layer_qt PRIVATE EBBWATCH_HAVE_XCB=1)
endif()

# Icon 128's image, shared with the Windows icon's generator, compiled in as bytes.
set(icon_source ${CMAKE_CURRENT_SOURCE_DIR}/win32/resources/icon_source.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_source})
file(READ ${icon_source} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/icon_128_png.h CONTENT
  "// Generated from win32/resources/icon_source.png by test_program/qt.cmake.\n#pragma once\ninline constexpr unsigned char icon_128_png[] = {${icon_bytes}};\n")

# The program's logic with its Linux resources; the program and the tests link the same objects.
add_library(ebbwatch_test_logic OBJECT ${EBBWATCH_TEST_LOGIC_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/qt/icon_resource.cpp)
target_include_directories(ebbwatch_test_logic PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/win32/resources
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(ebbwatch_test_logic PUBLIC ebbwatch_test_layer_qt)
# The library's file beside the program: its SONAME, the interface the program was built for.
target_compile_definitions(ebbwatch_test_logic PRIVATE EBBWATCH_LIBRARY_FILE_NAME=L"libEbbwatch.so.2")

add_executable(Ebbwatch_Test ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/main_qt.cpp)
ebbwatch_fortify(ebbwatch_test_layer_qt ebbwatch_test_logic Ebbwatch_Test)
target_link_libraries(Ebbwatch_Test PRIVATE ebbwatch_test_logic ebbwatch_test_layer_qt)
# Not linked: loaded at run time from the program's folder, so built beside it.
add_dependencies(Ebbwatch_Test Ebbwatch)

if(EBBWATCH_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
  add_subdirectory(tests)
endif()
