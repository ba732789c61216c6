# The Linux build of Ebbwatch_Test: the layer's Qt 6 Widgets backend, the program and its tests.
# The program needs Qt 6 Widgets (Debian: qt6-base-dev); without it the configuration fails.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The layer: its backend-neutral part, the Qt backend and the POSIX services that backend uses.
add_library(ebbwatch_test_layer_qt STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/mfc_layer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/posted_calls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/message_box.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/dialog_window.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/window_members.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/empty_title.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/layer_life.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/posix/threads.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/layer/posix/program_file.cpp)
target_include_directories(ebbwatch_test_layer_qt PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt ${CMAKE_CURRENT_SOURCE_DIR}/layer/posix
  PRIVATE ${PROJECT_SOURCE_DIR}/common)
target_link_libraries(ebbwatch_test_layer_qt PUBLIC ebbwatch_test_layer Qt6::Widgets Threads::Threads ${CMAKE_DL_LIBS})
# On X11 the backend keeps an empty dialog title empty through xcb, which Qt itself is built on.
find_path(EBBWATCH_XCB_INCLUDE_DIR xcb/xcb.h)
find_library(EBBWATCH_XCB_LIBRARY xcb)
if(EBBWATCH_XCB_INCLUDE_DIR AND EBBWATCH_XCB_LIBRARY)
  target_include_directories(ebbwatch_test_layer_qt PRIVATE ${EBBWATCH_XCB_INCLUDE_DIR})
  target_link_libraries(ebbwatch_test_layer_qt PRIVATE ${EBBWATCH_XCB_LIBRARY})
  target_compile_definitions(ebbwatch_test_layer_qt PRIVATE EBBWATCH_HAVE_XCB=1)
endif()
# On Wayland it sends the empty title on the window's xdg_toplevel, which it gets from Qt's platform
# native interface (a private header: Debian's qt6-base-private-dev), through libwayland-client
# (libwayland-dev). Without them a Wayland session shows the application's name as the title.
get_target_property(EBBWATCH_QT_GUI_PRIVATE_DIRS Qt6::GuiPrivate INTERFACE_INCLUDE_DIRECTORIES)
find_path(EBBWATCH_QT_NATIVE_INTERFACE_DIR qpa/qplatformnativeinterface.h
  PATHS ${EBBWATCH_QT_GUI_PRIVATE_DIRS} NO_DEFAULT_PATH)
find_path(EBBWATCH_WAYLAND_INCLUDE_DIR wayland-client-core.h)
find_library(EBBWATCH_WAYLAND_CLIENT_LIBRARY wayland-client)
if(EBBWATCH_QT_NATIVE_INTERFACE_DIR AND EBBWATCH_WAYLAND_INCLUDE_DIR AND EBBWATCH_WAYLAND_CLIENT_LIBRARY)
  target_include_directories(ebbwatch_test_layer_qt PRIVATE ${EBBWATCH_WAYLAND_INCLUDE_DIR})
  target_link_libraries(ebbwatch_test_layer_qt PRIVATE Qt6::GuiPrivate ${EBBWATCH_WAYLAND_CLIENT_LIBRARY})
  target_compile_definitions(ebbwatch_test_layer_qt PRIVATE EBBWATCH_HAVE_WAYLAND=1)
else()
  message(STATUS "Ebbwatch_Test: no Qt platform headers or libwayland-client; a Wayland session shows the program's name as the dialog's title")
endif()

# The program's logic with its Linux resources; the program and the tests link the same objects.
# Icon 128's image, shared with the Windows icon's generator, goes in through Qt's resource system.
add_library(ebbwatch_test_logic OBJECT ${EBBWATCH_TEST_LOGIC_SOURCES} ${EBBWATCH_TEST_RESOURCE_DIR}/icon_resource_qt.cpp)
qt_add_resources(ebbwatch_test_logic ebbwatch_test_icons
  PREFIX /ebbwatch_test BASE ${EBBWATCH_TEST_RESOURCE_DIR} FILES ${EBBWATCH_TEST_RESOURCE_DIR}/icon_source.png)
target_include_directories(ebbwatch_test_logic PUBLIC ${EBBWATCH_TEST_APP_DIR})
target_link_libraries(ebbwatch_test_logic PUBLIC ebbwatch_test_layer_qt)
# The library's file beside the program: its SONAME, the interface the program was built for.
target_compile_definitions(ebbwatch_test_logic PRIVATE EBBWATCH_LIBRARY_FILE_NAME=L"libEbbwatch.so.2")

add_executable(Ebbwatch_Test ${CMAKE_CURRENT_SOURCE_DIR}/layer/qt/main_qt.cpp)
ebbwatch_fortify(ebbwatch_test_layer_qt ebbwatch_test_logic Ebbwatch_Test)
target_link_libraries(Ebbwatch_Test PRIVATE ebbwatch_test_logic ebbwatch_test_layer_qt)
# Not linked: loaded at run time from the program's folder, so built beside it.
add_dependencies(Ebbwatch_Test Ebbwatch)

if(EBBWATCH_BUILD_TESTS)
  add_subdirectory(tests)
endif()
