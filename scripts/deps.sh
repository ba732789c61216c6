#!/usr/bin/env bash
# Installs, from Debian's archive, everything the builds and tests need. Needs root (or sudo).
# Usage: bash scripts/deps.sh                  everything scripts/test.sh uses
#        bash scripts/deps.sh --library-only   only what building and installing the library needs
set -euo pipefail

# The library alone: a C++20 compiler, CMake and Ninja; pkg-config for hosts that use ebbwatch.pc.
library_packages=(build-essential cmake ninja-build pkg-config)

packages=(
  "${library_packages[@]}"
  # Linux tests
  libgtest-dev googletest libbenchmark-dev
  # Windows cross-build and its tests under wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64
  # The test program's Qt backend and its desktop end-to-end runs; on Wayland, the private header of
  # Qt's native interface and libwayland-client keep the dialog's title empty
  qt6-base-dev qt6-base-private-dev libwayland-dev xvfb xauth xdotool openbox x11-utils imagemagick
  # The Wayland end-to-end run: Qt's Wayland platform, a headless compositor and its screenshots
  qt6-wayland sway grim
  # The Linux end-to-end run reads the dialog through the accessibility interface (AT-SPI)
  dbus at-spi2-core python3-gi gir1.2-atspi-2.0
  # The check of the Windows icon against its source image
  python3
  # scripts/test-install.sh: Debian packages (dpkg-shlibs, file), lintian and hardening-check,
  # the ABI check, and the MSVC-ABI host (clang, lld-link, llvm-dlltool) with unzip for the zip
  dpkg-dev file lintian devscripts abigail-tools clang lld llvm unzip
)

case "${1:-}" in
  --library-only) packages=("${library_packages[@]}") ;;
  "") ;;
  *) echo "deps.sh: unknown option $1 (use --library-only or nothing)" >&2; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "deps.sh: installing packages needs root or sudo; run as root, or install: ${packages[*]}" >&2
  exit 1
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps.sh: all packages present"
  exit 0
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
