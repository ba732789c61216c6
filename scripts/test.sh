#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian 12 machine: Linux, sanitizers, Windows under wine,
# and the end-to-end runs. Usage: bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
started=$SECONDS

stage() { echo; echo "=== $* ($((SECONDS - started)) s)"; }

# Everything printed also goes to a log, from which the closing line adds up every CTest run.
mkdir -p build
log=build/test-run.log
exec > >(tee "$log") 2>&1

stage "installing packages"
bash scripts/deps.sh

stage "Linux build and tests"
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBBWATCH_BUILD_BENCH=ON
cmake --build build/linux -j "$jobs"
ctest --test-dir build/linux --output-on-failure -j "$jobs" --timeout 300

for sanitizer in address,undefined thread; do
  stage "sanitizers: $sanitizer"
  dir=build/sanitize-${sanitizer%%,*}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEBBWATCH_SANITIZE="$sanitizer"
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE no_sanitize
done

stage "Windows build and tests under wine"
bash scripts/test-windows.sh

stage "install, packages and ABI"
bash scripts/test-install.sh --windows-build build/windows

stage "Windows end-to-end runs under wine"
bash scripts/test-windows-e2e.sh

stage "Linux end-to-end run"
# A desktop run depends on a window manager mapping windows in time; on a loaded machine that has
# failed now and then, so a failed run is tried once more, and says so.
if ! bash scripts/test-e2e.sh; then
  echo "test.sh: the Linux end-to-end run failed; trying it once more"
  bash scripts/test-e2e.sh
fi

stage "all tests passed"
# The sum of every CTest run above (Linux, both sanitizer builds, Windows under wine); the
# end-to-end scripts stop the run on their first failure.
awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $9 }
     END { printf "ctest: %d passed, %d failed\n", total - failed, failed }' "$log"
