# Cross-build for 64-bit little-endian POWER Linux (Debian's ppc64el, POWER8 and later) with Debian's
# powerpc64le toolchain (g++-powerpc64le-linux-gnu); the programs run under qemu-user
# (qemu-user-static), which finds the target's loader and libraries in Debian's cross root, and on
# Debian's ppc64el kernel (64 KiB pages) under qemu-system-ppc64 (scripts/test-cgroup-v2.sh).
# GoogleTest is then built from /usr/src/googletest (cmake/GoogleTest.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)

set(EBBWATCH_PPC64LE_TRIPLE powerpc64le-linux-gnu)
set(CMAKE_C_COMPILER ${EBBWATCH_PPC64LE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${EBBWATCH_PPC64LE_TRIPLE}-g++)

set(EBBWATCH_PPC64LE_ROOT /usr/${EBBWATCH_PPC64LE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${EBBWATCH_PPC64LE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(EBBWATCH_QEMU_PPC64LE NAMES qemu-ppc64le-static qemu-ppc64le NO_CMAKE_FIND_ROOT_PATH)
if(EBBWATCH_QEMU_PPC64LE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EBBWATCH_QEMU_PPC64LE} -L ${EBBWATCH_PPC64LE_ROOT})
endif()
