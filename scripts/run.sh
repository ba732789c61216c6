#!/usr/bin/env bash
# Builds Ebbwatch_Test and the library beside it, then starts the program. Usage: bash scripts/run.sh
# A test takes memory until only a tenth of the machine's (or the container's) memory is left.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh || echo "run.sh: packages could not be installed; building with what is there" >&2
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBBWATCH_BUILD_TEST_PROGRAM=ON
cmake --build build/linux --target Ebbwatch_Test Ebbwatch
program=build/linux/bin/Ebbwatch_Test

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): Ebbwatch_Test is a desktop program." >&2
  echo "run.sh: run it from a desktop session, or without one under a virtual display: xvfb-run -a $program" >&2
  exit 1
fi
echo "run.sh: starting $program; a test takes memory until only a tenth of the machine's (or the container's) memory is left"
exec "$program"
