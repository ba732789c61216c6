#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian 12 machine: Linux with GCC and with Clang,
# sanitizers, arm64 Linux under QEMU, Windows under wine, the install paths, the documents' code and
# commands, and the end-to-end runs. Every build here holds warnings to be errors
# (-DEBBWATCH_WERROR=ON); users' and packagers' builds do not. Usage: bash scripts/test.sh
# A stage whose tests fail is named at once, and the run goes on to the next stage; a failed build
# of the Linux code stops it, since the sanitizer builds compile the same code. The run ends with
# the failed stages, the sum of every CTest run and the log's path, and a non-zero status when any
# stage failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS

# Everything printed also goes to a log.
mkdir -p build
log=$PWD/build/test-run.log
exec > >(tee "$log") 2>&1

# Each CTest run, here and in the scripts run below, appends its summary line to this file once it
# has ended (scripts/lib/ctest_counted.sh); the log is written behind the run, so it cannot be counted.
export EBBWATCH_CTEST_COUNTS=$PWD/build/test-run.counts
: >"$EBBWATCH_CTEST_COUNTS"
source scripts/lib/ctest_counted.sh

# ctest_sum: the CTest runs so far, added up.
ctest_sum() {
  awk '{ failed += $4; total += $9 }
       END { printf "ctest: %d passed, %d failed\n", total - failed, failed }' "$EBBWATCH_CTEST_COUNTS"
}

failed_stages=()
stage_status=0
# stage NAME COMMAND...: runs the command as one stage, with set -e in force inside it, and sets
# stage_status to its status. A failure is reported with the stage's name, the CTest sum so far and
# the log. Never call it as part of `||`, `&&` or an `if` condition: bash ignores set -e in
# everything such a call runs, the subshell's own `set -e` included.
stage() {
  local name=$1 status=0
  shift
  echo
  echo "=== $name ($((SECONDS - started)) s)"
  set +e
  (set -e; "$@")
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    failed_stages+=("$name")
    echo
    echo "test.sh: FAILED: stage \"$name\" (status $status, after $((SECONDS - started)) s)"
    echo "test.sh: $(ctest_sum) so far; the whole output is in $log"
  fi
  stage_status=$status
}

# finish: the closing lines, the CTest sum alone on the last one; the status is 1 when a stage
# failed.
finish() {
  echo
  echo "=== $((SECONDS - started)) s in all; log: $log"
  if [ ${#failed_stages[@]} -gt 0 ]; then
    echo "test.sh: FAILED stages: $(printf '"%s" ' "${failed_stages[@]}")"
    ctest_sum
    exit 1
  fi
  echo "test.sh: every stage passed"
  ctest_sum
}

# The main Linux build is a Release one (-O3), as packagers build: later stages (the QEMU machine,
# the end-to-end runs) reuse it.
linux_build() {
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON -DEBBWATCH_BUILD_BENCH=ON
  cmake --build build/linux -j "$jobs"
}
linux_tests() { ctest_counted --test-dir build/linux --output-on-failure -j "$jobs" --timeout 300; }
# Everything again with Debian's Clang, which warns of other faults than GCC does, built once with
# the address and undefined sanitizers, the parsers' fuzz targets included (-DEBBWATCH_FUZZ=ON).
# Clang's warnings come from its front end, not its optimiser, so an unoptimised build sees them all.
clang_sanitized_build() {
  CC=clang CXX=clang++ cmake -S . -B build/clang-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEBBWATCH_WERROR=ON \
    -DEBBWATCH_SANITIZE=address,undefined -DEBBWATCH_FUZZ=ON
  cmake --build build/clang-sanitize -j "$jobs"
}
# The suites of that build but those that read kernel figures (label no_sanitize, run by the GCC
# build), and each fuzz target for its fixed time (EBBWATCH_FUZZ_SECONDS) from its seeds in
# alarm_library/fuzz/seeds.
clang_sanitized_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest_counted --test-dir build/clang-sanitize --output-on-failure -j "$jobs" --timeout 300 -LE no_sanitize
}
# sanitized SANITIZERS: builds the suites with them and runs those that do not read kernel figures.
sanitized() {
  local dir=build/sanitize-${1%%,*}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEBBWATCH_WERROR=ON -DEBBWATCH_SANITIZE="$1"
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest_counted --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE no_sanitize
}
# arm64 Linux: the library and its suites cross-built with Debian's aarch64 toolchain
# (cmake/aarch64-linux-gnu.cmake) and run under qemu-user; tests that need what qemu-user does not
# give skip themselves and say why.
arm64_build_and_tests() {
  cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON -DEBBWATCH_BUILD_TEST_PROGRAM=OFF
  cmake --build build/arm64 -j "$jobs"
  local status=0
  ctest_counted --test-dir build/arm64 --output-on-failure -j "$jobs" --timeout 600 || status=$?
  # Why tests skipped themselves, each reason once, with how many gave it.
  echo "arm64 under qemu-user: the skips' reasons:"
  { grep -h -A1 ': Skipped$' build/arm64/Testing/Temporary/LastTest.log | grep -v -e '^--$' -e 'Skipped$'
    grep -h '^SKIPPED: ' build/arm64/Testing/Temporary/LastTest.log | sed 's/^SKIPPED: //'; } | sort | uniq -c || true
  return "$status"
}
# ppc64el Linux, 64 KiB pages: the library and its suites cross-built with Debian's powerpc64le
# toolchain (cmake/powerpc64le-linux-gnu.cmake), with ccache; the next stage runs the cgroup tests
# on a ppc64el kernel.
ppc64el_build() {
  cmake -S . -B build/ppc64el -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON -DEBBWATCH_BUILD_TEST_PROGRAM=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake --build build/ppc64el -j "$jobs"
}

# Without the packages nothing can be built; without a Linux build the sanitizer builds would fail
# the same way.
stage "installing packages" bash scripts/deps.sh
[ "$stage_status" -eq 0 ] || finish
stage "Linux build" linux_build
[ "$stage_status" -eq 0 ] || finish
stage "Linux tests" linux_tests
stage "cgroup v2 under QEMU" bash scripts/test-cgroup-v2.sh build/linux
stage "Clang build with the address and undefined sanitizers" clang_sanitized_build
stage "Clang tests with the address and undefined sanitizers, and fuzzing" clang_sanitized_tests
stage "sanitizers: thread" sanitized thread
stage "arm64 build and tests under qemu-user" arm64_build_and_tests
stage "cgroup v2 under QEMU on arm64, 16 KiB pages" bash scripts/test-cgroup-v2.sh --kernel arm64-16k build/arm64
stage "cgroup v2 under QEMU on arm64, 4 KiB pages" bash scripts/test-cgroup-v2.sh --kernel cloud-arm64 build/arm64
stage "ppc64el build" ppc64el_build
stage "cgroup v2 under QEMU on ppc64el, 64 KiB pages" bash scripts/test-cgroup-v2.sh --kernel ppc64el build/ppc64el
stage "Windows build and tests under wine" bash scripts/test-windows.sh
stage "install, packages and ABI" bash scripts/test-install.sh --windows-build build/windows
stage "documents' code and commands" bash scripts/test-docs.sh
stage "Windows end-to-end runs under wine" bash scripts/test-windows-e2e.sh
stage "Linux end-to-end run on X11" bash scripts/test-e2e-x11.sh
stage "Linux end-to-end run on Wayland" bash scripts/test-e2e-wayland.sh
finish
