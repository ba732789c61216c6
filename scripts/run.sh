#!/usr/bin/env bash
# Installs what is needed, builds Ebbwatch_Test and the library beside it, then starts the program.
# Usage: bash scripts/run.sh
# A test takes memory until only a tenth of the machine's (or the container's) memory is left.
set -euo pipefail
cd "$(dirname "$0")/.."

# A folder of its own: running the program needs no test suites (no GoogleTest), and the test
# build in build/linux keeps its own settings.
build=build/run
program=$build/bin/Ebbwatch_Test

bash scripts/deps.sh || echo "run.sh: packages could not be installed; building with what is there" >&2
# The program needs Qt 6 Widgets: without it the configuration fails and says so.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBBWATCH_BUILD_TEST_PROGRAM=ON \
  -DEBBWATCH_BUILD_TESTS=OFF; then
  echo "run.sh: the configuration failed; without Qt 6 Widgets, install Debian's qt6-base-dev (bash scripts/deps.sh does, as root) and run this again." >&2
  exit 1
fi
cmake --build "$build" --target Ebbwatch_Test Ebbwatch

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): Ebbwatch_Test is a desktop program." >&2
  echo "run.sh: run it from a desktop session, or without one under a virtual display: xvfb-run -a $program" >&2
  exit 1
fi
echo "run.sh: starting $program; a test takes memory until only a tenth of the machine's (or the container's) memory is left"
exec "$program"
