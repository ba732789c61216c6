# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads); programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(EBBWATCH_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix flavour: its libstdc++ has std::thread and std::mutex (on winpthread).
set(CMAKE_C_COMPILER ${EBBWATCH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${EBBWATCH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${EBBWATCH_MINGW_TRIPLE}-windres)
find_program(CMAKE_OBJDUMP NAMES ${EBBWATCH_MINGW_TRIPLE}-objdump DOC "objdump for the target's binaries")

set(CMAKE_FIND_ROOT_PATH /usr/${EBBWATCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and libwinpthread linked in, so every binary needs only KERNEL32.dll, the C
# run-time (msvcrt.dll) and other DLLs that come with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Debian installs the 64-bit loader as /usr/lib/wine/wine64 and a `wine` wrapper that picks it.
find_program(EBBWATCH_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(EBBWATCH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EBBWATCH_WINE})
endif()
