#!/usr/bin/env bash
# Installs, from Debian's archive, what building, running or testing Ebbwatch needs. Needs root (or sudo).
# Usage: bash scripts/deps.sh                  everything scripts/test.sh uses
#        bash scripts/deps.sh --library-only   only what building, packaging and installing the library needs
#        bash scripts/deps.sh --run            the library's needs and what building and running
#                                              Ebbwatch_Test needs (scripts/run.sh), on X11 or Wayland
#        bash scripts/deps.sh --windows        the library's needs, the mingw-w64 cross-compiler for
#                                              the Windows build and its zip, and wine to run it
set -euo pipefail

# The library alone: a C++20 compiler, CMake and Ninja; pkg-config for hosts that use ebbwatch.pc;
# file, which CPack's Debian generator uses to find the shared objects it computes Depends for
# (build-essential brings dpkg-dev and its dpkg-shlibdeps).
library_packages=(build-essential cmake ninja-build pkg-config file)
# Ebbwatch_Test: Qt 6 Widgets (its xcb platform plugin comes with it) and Qt's Wayland plugin, which
# Qt uses when the session is a Wayland one; the private header of Qt's native interface and
# libwayland-client keep the dialog's title empty there.
run_packages=("${library_packages[@]}" qt6-base-dev qt6-wayland qt6-base-private-dev libwayland-dev)
# The Windows build (the DLL, Ebbwatch_Test.exe and the zip), and wine to run what it makes.
windows_packages=("${library_packages[@]}" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64 unzip)

packages=(
  "${run_packages[@]}"
  # Linux tests
  libgtest-dev googletest libbenchmark-dev
  # Windows cross-build and its tests under wine
  "${windows_packages[@]}"
  # The test program's desktop end-to-end runs
  xvfb xauth xdotool openbox x11-utils imagemagick
  # The Wayland end-to-end run: a headless compositor and its screenshots
  sway grim
  # The Linux end-to-end run reads the dialog through the accessibility interface (AT-SPI)
  dbus at-spi2-core python3-gi gir1.2-atspi-2.0
  # The check of the Windows icon against its source image, and the documents' code blocks: their
  # Rust and Go hosts (rustc, cgo) and the files a watch opens (strace)
  python3 rustc golang-go strace
  # scripts/test-install.sh: Debian packages (dpkg-shlibs, file), lintian and hardening-check, the
  # ABI check, the MSVC-ABI host (clang, lld-link, llvm-dlltool) with unzip for the zip, and man for
  # the manual pages
  dpkg-dev file lintian devscripts abigail-tools clang lld llvm unzip man-db
  # scripts/test-cgroup-v2.sh: a cgroup v2 kernel under QEMU, booted from a busybox initramfs (the
  # kernel package is downloaded and unpacked there, never installed)
  qemu-system-x86 busybox-static cpio
  # The arm64 build: Debian's aarch64 cross toolchain, its programs run under qemu-user, and the
  # cgroup v2 machine on Debian's arm64 kernel under qemu-system-aarch64 (xz: that kernel's modules);
  # GoogleTest is built for it from the googletest sources above
  g++-aarch64-linux-gnu qemu-user-static qemu-system-arm xz-utils
  # The ppc64el build (64 KiB pages): Debian's powerpc64le cross toolchain, and the cgroup v2 machine
  # on Debian's ppc64el kernel under qemu-system-ppc64 (pseries)
  g++-powerpc64le-linux-gnu qemu-system-ppc
  # The documents' scenarios build the same sources several times over: ccache makes the later
  # builds cheap (scripts/test-docs.sh uses it where it is installed)
  ccache
)

case "${1:-}" in
  --library-only) packages=("${library_packages[@]}") ;;
  --run) packages=("${run_packages[@]}") ;;
  --windows) packages=("${windows_packages[@]}") ;;
  "") ;;
  *) echo "deps.sh: unknown option $1 (use --library-only, --run, --windows or nothing)" >&2; exit 2 ;;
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
