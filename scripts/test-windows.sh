#!/usr/bin/env bash
# Cross-builds Ebbwatch.dll and its tests for 64-bit Windows with mingw-w64 and runs them through
# CTest under wine, in a private wine prefix with one wineserver for the whole run.
# Usage: bash scripts/test-windows.sh   (needs the packages of scripts/deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
jobs=$(nproc)
build=build/windows

cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBBWATCH_BUILD_TEST_PROGRAM=ON
cmake --build "$build" -j "$jobs"

source scripts/wine-env.sh
# Private to this build folder, made once and then reused.
if ! wine_env "$build" "$PWD/$build/wineprefix"; then
  echo "test-windows.sh: no wine found; install the packages of scripts/deps.sh" >&2
  exit 1
fi
"$wineserver_program" -p
trap '"$wineserver_program" -k >/dev/null 2>&1 || true' EXIT
wine_prefix_boot
# No crash dialog, also where a debugger is configured after all.
"$wine_loader" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

source scripts/ctest-counted.sh
status=0
ctest_counted --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 || status=$?
if [ "$status" -ne 0 ]; then
  # Again with the loader's errors shown, so that a DLL the binaries miss is named.
  echo "test-windows.sh: rerunning the failed tests with WINEDEBUG=-all,err+module,err+seh"
  WINEDEBUG=-all,err+module,err+seh ctest --test-dir "$build" --rerun-failed --output-on-failure --timeout 300 || true
  # A test program that cannot start fails CTest's listing of its tests before any test runs.
  for program in "$build"/bin/*_tests.exe; do
    loader_errors=$(WINEDEBUG=-all,err+module "$wine_loader" "$program" --gtest_list_tests 2>&1 >/dev/null | grep 'err:module' || true)
    [ -z "$loader_errors" ] || printf '%s:\n%s\n' "$program" "$loader_errors"
  done
fi
echo "test-windows.sh: the Windows build and tests took $((SECONDS - started)) s"
exit "$status"
