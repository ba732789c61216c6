#!/usr/bin/env bash
# Cross-builds Ebbwatch.dll and its tests for 64-bit Windows with mingw-w64 and runs them through
# CTest under wine, in a private wine prefix with one wineserver for the whole run.
# Usage: bash scripts/test-windows.sh   (needs the packages of scripts/deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/output.sh
source scripts/lib/ctest_counted.sh
source scripts/lib/wine_env.sh
source scripts/lib/windows_build.sh
jobs=$(nproc)
build=build/windows

windows_configure "$build"
cmake --build "$build" -j "$jobs"

# Private to this build folder, made once and then reused.
wine_env "$build" "$PWD/$build/wineprefix" || fail "no wine found; install the packages of scripts/deps.sh"
wine_server_start
trap wine_server_stop EXIT
wine_prefix_boot
# No crash dialog, also where a debugger is configured after all.
"$wine_loader" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

status=0
ctest_counted --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 || status=$?
if [ "$status" -ne 0 ]; then
  # Again with the loader's errors shown, so that a DLL the binaries miss is named.
  say "rerunning the failed tests with WINEDEBUG=-all,err+module,err+seh"
  WINEDEBUG=-all,err+module,err+seh ctest --test-dir "$build" --rerun-failed --output-on-failure --timeout 300 || true
  # A test program that cannot start fails CTest's listing of its tests before any test runs.
  for program in "$build"/bin/*_tests.exe; do
    loader_errors=$(WINEDEBUG=-all,err+module "$wine_loader" "$program" --gtest_list_tests 2>&1 >/dev/null | grep 'err:module' || true)
    [ -z "$loader_errors" ] || printf '%s:\n%s\n' "$program" "$loader_errors"
  done
fi
say "the Windows build and tests took $SECONDS s"
exit "$status"
