# Cross-build for 64-bit ARM Linux with Debian's aarch64 toolchain (g++-aarch64-linux-gnu); the
# programs run under qemu-user (qemu-user-static), which finds the target's loader and libraries in
# Debian's cross root. GoogleTest is then built from /usr/src/googletest (cmake/GoogleTest.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(EBBWATCH_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${EBBWATCH_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${EBBWATCH_AARCH64_TRIPLE}-g++)

set(EBBWATCH_AARCH64_ROOT /usr/${EBBWATCH_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${EBBWATCH_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(EBBWATCH_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(EBBWATCH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EBBWATCH_QEMU_AARCH64} -L ${EBBWATCH_AARCH64_ROOT})
endif()
