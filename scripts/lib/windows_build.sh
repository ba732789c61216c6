# The mingw-w64 cross build for 64-bit Windows, configured one way for every script; sourced,
# never run.
# shellcheck shell=bash

# windows_configure BUILD [CMAKE ARGUMENT...]: configures the folder BUILD: the toolchain file,
# Ninja, optimised with debug information, with Ebbwatch_Test, warnings being errors (the test
# scripts' builds are held to that; users' builds are not). Arguments given come after these and
# override them (a later -D wins).
windows_configure() {
  local build=$1 source_dir
  shift
  source_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
  cmake --no-warn-unused-cli -S "$source_dir" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBBWATCH_BUILD_TEST_PROGRAM=ON -DEBBWATCH_WERROR=ON "$@"
}
