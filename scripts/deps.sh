#!/usr/bin/env bash
# Installs, from Debian's archive, everything the builds and tests need. Needs root (or sudo).
set -euo pipefail

packages=(
  # Linux build and tests
  build-essential cmake ninja-build pkg-config libgtest-dev googletest libbenchmark-dev
  # Windows cross-build and its tests under wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64
  # The test program's Qt backend and its desktop end-to-end runs
  qt6-base-dev xvfb xauth xdotool openbox x11-utils imagemagick
  # The Linux end-to-end run reads the dialog through the accessibility interface (AT-SPI)
  dbus at-spi2-core python3-gi gir1.2-atspi-2.0
  # The check of the Windows icon against its source image
  python3
)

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
