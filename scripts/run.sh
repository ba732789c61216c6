#!/usr/bin/env bash
# Installs what running Ebbwatch_Test needs, builds it and the library beside it, then starts it on
# the session's display (Wayland or X11), in a memory-limited scope where systemd can make one.
# Usage: bash scripts/run.sh
#   CMAKE_BUILD_PARALLEL_LEVEL=N   build with N jobs (by default Ninja's own choice: cores + 2)
#   QT_QPA_PLATFORM=xcb|wayland    choose the display protocol instead of the session's
# A test takes memory until only a tenth of the machine's (or the memory cgroup's) memory is left, so
# the program runs in a systemd scope of 512 MiB without swap (the user's, or as root the system's)
# where one can be made with that limit in force; elsewhere it runs plainly, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

# A folder of its own: running the program needs no test suites (no GoogleTest), and the test
# build in build/linux keeps its own settings.
build=build/run
program=$build/bin/Ebbwatch_Test

# A desktop program: without a display there is nothing to install or build for (QT_QPA_PLATFORM
# names a platform of Qt's own, such as offscreen, that needs none).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): Ebbwatch_Test is a desktop program, so nothing was installed or built." >&2
  echo "run.sh: run this from a desktop session, or without one under a virtual display (Debian's xvfb and xauth): xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

bash scripts/deps.sh --run || echo "run.sh: packages could not be installed; building with what is there" >&2
# The program needs Qt 6 Widgets: without it the configuration fails and says so.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBBWATCH_BUILD_TEST_PROGRAM=ON \
  -DEBBWATCH_BUILD_TESTS=OFF; then
  echo "run.sh: the configuration failed; without Qt 6 Widgets, install Debian's qt6-base-dev (bash scripts/deps.sh --run does, as root) and run this again." >&2
  exit 1
fi
# cmake --build takes its job count from CMAKE_BUILD_PARALLEL_LEVEL when that is set.
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  echo "run.sh: building with $CMAKE_BUILD_PARALLEL_LEVEL jobs (CMAKE_BUILD_PARALLEL_LEVEL)"
else
  echo "run.sh: building with Ninja's default, $(( $(nproc) + 2 )) jobs here: cores + 2 (CMAKE_BUILD_PARALLEL_LEVEL=N sets N jobs)"
fi
cmake --build "$build" --target Ebbwatch_Test Ebbwatch

# Qt chooses: Wayland where WAYLAND_DISPLAY is set and its Wayland plugin (qt6-wayland) loads,
# else X11 (xcb) through DISPLAY; QT_QPA_PLATFORM overrides it.
if [ -n "${QT_QPA_PLATFORM:-}" ]; then
  platform="$QT_QPA_PLATFORM (QT_QPA_PLATFORM)"
elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
  platform="Wayland, $WAYLAND_DISPLAY${DISPLAY:+ (X11, $DISPLAY, if Wayland fails)}"
else
  platform="X11, $DISPLAY"
fi
echo "run.sh: starting $program on $platform; QT_QPA_PLATFORM=xcb or QT_QPA_PLATFORM=wayland chooses"

# The scope's limit, as systemd-run takes it and as the cgroup's file then reads.
scope_limit=512M
scope_limit_bytes=$((512 * 1024 * 1024))
scope=(systemd-run --quiet --scope -p MemoryMax=$scope_limit -p MemorySwapMax=0)
[ "$(id -u)" -eq 0 ] || scope=(systemd-run --user --quiet --scope -p MemoryMax=$scope_limit -p MemorySwapMax=0)
# What a process started in the scope reads as its memory cgroup's limit (cgroup v2, else v1).
read_own_limit='own=$(sed -n "s/^0:://p" /proc/self/cgroup)
if [ -n "$own" ] && [ -f "/sys/fs/cgroup$own/memory.max" ]; then cat "/sys/fs/cgroup$own/memory.max"
else cat "/sys/fs/cgroup/memory$(sed -n "s/^[0-9]*:[^:]*memory[^:]*://p" /proc/self/cgroup)/memory.limit_in_bytes"; fi'
seen_limit=""
if command -v systemd-run >/dev/null; then
  seen_limit=$(timeout 30 "${scope[@]}" sh -c "$read_own_limit" 2>/dev/null || true)
fi
if [ "$seen_limit" = "$scope_limit_bytes" ]; then
  echo "run.sh: in a $scope_limit memory-limited scope without swap: ${scope[*]}; the alarm comes when under a tenth of $scope_limit is left"
  exec "${scope[@]}" "$program"
fi
if command -v systemd-run >/dev/null; then
  echo "run.sh: systemd cannot make a $scope_limit memory-limited scope here (${scope[*]} failed or set no limit), so the program runs plainly"
else
  echo "run.sh: without systemd-run no memory-limited scope can be made, so the program runs plainly"
fi
echo "run.sh: a test takes memory until only a tenth of the machine's (or this memory cgroup's) memory is left"
exec "$program"
