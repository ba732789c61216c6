#!/usr/bin/env bash
# Proves every way the library reaches a user, each from a clean folder: install to a temporary
# prefix, whose ebbwatch.pc must name it as clean absolute paths, and the README's uninstall recipe,
# which must leave nothing of a second install; a separate C host built through find_package(Ebbwatch), through pkg-config and as a
# subproject; the hardening flags; the ABI against its libabigail baseline (and that the check
# catches a changed return type); the Debian packages unpacked by dpkg into a throw-away root and
# passed through lintian, with their version, changelogs and manual pages; the Windows zip's contents and an MSVC-ABI host linked by lld-link
# against Ebbwatch.lib, run under wine.
# Usage: bash scripts/test-install.sh [--windows-build DIR]   (needs the packages of scripts/deps.sh)
#        bash scripts/test-install.sh --update-abi-baseline    (rewrites alarm_library/abi/ after
#                                                                an intended interface change)
# --windows-build reuses an existing mingw-w64 build folder (scripts/test.sh passes build/windows);
# by default a lean Release one is made in build/install-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/output.sh
source scripts/lib/wine_env.sh
source scripts/lib/windows_build.sh
root=$PWD
jobs=$(nproc)

linux_build=build/install-linux
windows_build=$root/build/install-windows
reuse_windows_build=0
update_abi_baseline=0
while [ $# -gt 0 ]; do
  case "$1" in
    --windows-build) windows_build=$(realpath -m "$2"); reuse_windows_build=1; shift 2 ;;
    --update-abi-baseline) update_abi_baseline=1; shift ;;
    *) echo "test-install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

work=$root/build/install-check
abi_baseline=$root/alarm_library/abi/libEbbwatch.so.2.abi

# step WHAT: the heading of one part of the check.
step() { echo; say "--- $*"; }

rm -rf "$work"
mkdir -p "$work"

step "Linux build: library and Ebbwatch_Test, optimised with debug information, no tests"
# Prefix /usr, as the Debian packages have it (GNUInstallDirs then picks lib/<multiarch>).
cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DEBBWATCH_WERROR=ON -DEBBWATCH_BUILD_TESTS=OFF -DEBBWATCH_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$linux_build" -j "$jobs"
# lib/<multiarch> on Debian.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$linux_build/CMakeCache.txt")

step "install to a temporary prefix"
prefix=$work/prefix
cmake --install "$linux_build" --prefix "$prefix" >/dev/null
expected=(
  include/ebbwatch/ebbwatch.h
  "$libdir/libEbbwatch.so.2.0.1" "$libdir/libEbbwatch.so.2" "$libdir/libEbbwatch.so"
  "$libdir/cmake/Ebbwatch/EbbwatchConfig.cmake" "$libdir/cmake/Ebbwatch/EbbwatchConfigVersion.cmake"
  "$libdir/cmake/Ebbwatch/EbbwatchTargets.cmake" "$libdir/pkgconfig/ebbwatch.pc"
  bin/Ebbwatch_Test libexec/ebbwatch/Ebbwatch_Test libexec/ebbwatch/libEbbwatch.so.2
  share/doc/libebbwatch-dev/examples/host.c share/doc/libebbwatch-dev/examples/take_memory.c
  share/doc/libebbwatch2/copyright
  share/doc/libebbwatch2/changelog.gz share/doc/libebbwatch2/changelog.Debian.gz
  share/man/man3/ebbwatch.3.gz share/man/man3/entrance.3.gz share/man/man3/set_call_back_alarm_function.3.gz
  share/man/man3/terminate_ebbwatch.3.gz share/man/man1/Ebbwatch_Test.1.gz
)
for file in "${expected[@]}"; do
  [ -e "$prefix/$file" ] || fail "the install lacks $file"
done
[ "$(readlink "$prefix/$libdir/libEbbwatch.so.2")" = libEbbwatch.so.2.0.1 ] || fail "libEbbwatch.so.2 is not a link to libEbbwatch.so.2.0.1"
[ "$(readlink "$prefix/$libdir/libEbbwatch.so")" = libEbbwatch.so.2 ] || fail "libEbbwatch.so is not a link to libEbbwatch.so.2"
# The program finds the library beside its real file, which bin/Ebbwatch_Test links to.
[ "$(readlink -f "$prefix/libexec/ebbwatch/libEbbwatch.so.2")" = "$(readlink -f "$prefix/$libdir/libEbbwatch.so.2.0.1")" ] ||
  fail "libexec/ebbwatch/libEbbwatch.so.2 does not lead to the installed library"
[ "$(readlink -f "$prefix/bin/Ebbwatch_Test")" = "$prefix/libexec/ebbwatch/Ebbwatch_Test" ] ||
  fail "bin/Ebbwatch_Test does not lead to libexec/ebbwatch/Ebbwatch_Test"
strays=$(find "$prefix" \( -iname '*fake*' -o -iname '*_tests*' -o -iname '*gtest*' -o -iname '*bench*' -o -iname '*double*' \) -print)
[ -z "$strays" ] || fail "test files installed: $strays"
find "$prefix" -type f -o -type l | sed "s|^$prefix/||" | sort

step "ebbwatch.pc names the install's folders as clean absolute paths"
# check_pc_paths PC_FOLDER PREFIX: the file's prefix, libdir and includedir are PREFIX,
# PREFIX/<libdir> and PREFIX/include, and what it gives a compiler has no "..", "." or "//" in it.
check_pc_paths() {
  local variable expected value flags
  for variable in prefix libdir includedir; do
    case "$variable" in prefix) expected=$2 ;; libdir) expected=$2/$libdir ;; includedir) expected=$2/include ;; esac
    value=$(PKG_CONFIG_PATH=$1 pkg-config --variable="$variable" ebbwatch)
    [ "$value" = "$expected" ] || fail "ebbwatch.pc in $1 gives $variable=$value, not $expected"
  done
  flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs ebbwatch)
  if grep -Eq '(^|/)\.\.?(/|$)|//|pcfiledir' <<<"$flags"; then fail "ebbwatch.pc in $1 gives unclean paths: $flags"; fi
  echo "ebbwatch.pc in ${1#"$root"/}: $flags"
}
check_pc_paths "$prefix/$libdir/pkgconfig" "$prefix"

step "the README's uninstall recipe leaves nothing behind"
# A second install into a fresh prefix, removed as README.md's "Uninstall" says: the files of
# install_manifest.txt, then the folders that leaves empty.
uninstall_prefix=$work/uninstall-prefix
mkdir -p "$uninstall_prefix"
cmake --install "$linux_build" --prefix "$uninstall_prefix" >/dev/null
[ -s "$linux_build/install_manifest.txt" ] || fail "cmake --install wrote no install_manifest.txt"
xargs -d '\n' rm -f <"$linux_build/install_manifest.txt"
xargs -d '\n' dirname <"$linux_build/install_manifest.txt" | sort -u |
  xargs -d '\n' rmdir -p --ignore-fail-on-non-empty
if [ -e "$uninstall_prefix" ]; then
  left=$(find "$uninstall_prefix" -mindepth 1)
  [ -z "$left" ] || fail "the uninstall left behind: $left"
fi
echo "uninstall: nothing left of $(wc -l <"$linux_build/install_manifest.txt") installed files and links"

step "a C host through find_package(Ebbwatch 2 CONFIG)"
cmake -S examples/consumer -B "$work/cmake-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host"
"$work/cmake-host/consumer"

step "a C host through pkg-config"
mkdir -p "$work/pkg-config-host"
cp examples/consumer/consumer.c examples/consumer/Makefile "$work/pkg-config-host/"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs ebbwatch
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig make -s -C "$work/pkg-config-host" CFLAGS="-O2 -Wall -Wextra -Werror"
LD_LIBRARY_PATH=$prefix/$libdir "$work/pkg-config-host/consumer"

step "the C host with Ebbwatch as a subproject (add_subdirectory)"
cmake -S examples/consumer -B "$work/subproject-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DEBBWATCH_SOURCE_DIR="$root" >/dev/null
for option in EBBWATCH_BUILD_TESTS EBBWATCH_BUILD_TEST_PROGRAM EBBWATCH_BUILD_EXAMPLES EBBWATCH_INSTALL; do
  grep -q "^$option:BOOL=OFF$" "$work/subproject-host/CMakeCache.txt" || fail "$option is not OFF in a subproject"
done
cmake --build "$work/subproject-host" -j "$jobs"
# Ebbwatch's outputs stay in its own binary folder, none in the host's.
[ -e "$work/subproject-host/ebbwatch/bin/libEbbwatch.so.2" ] || fail "the subproject's library is not in ebbwatch/bin"
[ ! -e "$work/subproject-host/bin" ] || fail "the subproject wrote into the host's bin/"
"$work/subproject-host/consumer"

step "hardening of the installed library and program"
# Debian 12's crt files carry no CET property note, so no binary linked on it has one (its own
# /usr/bin/ls neither): hardening-check's control-flow test cannot pass here. -fcf-protection and
# -fstack-clash-protection are checked in the compiler switches recorded in the debug information
# instead, and the endbr64 landing pads in the code. The library's fortifiable calls (memcpy,
# memset, memmove, pread, wmemcpy) all take buffers whose size the compiler cannot see, so
# _FORTIFY_SOURCE cannot protect any of them: the fortify test is waived for the library only; the
# program passes it.
hardening-check --nocfprotection --nofortify "$prefix/$libdir/libEbbwatch.so.2.0.1"
hardening-check --nocfprotection "$prefix/libexec/ebbwatch/Ebbwatch_Test"
for binary in "$prefix/$libdir/libEbbwatch.so.2.0.1" "$prefix/libexec/ebbwatch/Ebbwatch_Test"; do
  producers=$(readelf --debug-dump=info "$binary" | grep -A1 DW_AT_producer || true)
  for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
    grep -q -- "$flag" <<<"$producers" || fail "$(basename "$binary") was compiled without $flag"
  done
  landing_pads=$(objdump -d --no-show-raw-insn "$binary" | grep -c endbr64 || true)
  [ "$landing_pads" -gt 0 ] || fail "$(basename "$binary") has no endbr64"
done
echo "hardening: -fstack-protector-strong, -fstack-clash-protection and -fcf-protection recorded in both"

step "ABI of libEbbwatch.so.2 against alarm_library/abi/ (libabigail)"
headers=$root/$linux_build/include/ebbwatch
abidw_options=(--no-corpus-path --no-comp-dir-path --no-show-locs --exported-interfaces-only --drop-private-types)
# The baseline carries no build folder: source paths are written relative to the tree.
abidw "${abidw_options[@]}" --headers-dir "$headers" "$linux_build/bin/libEbbwatch.so.2.0.1" |
  sed "s|path='$root/|path='|" >"$work/libEbbwatch.so.2.abi"
if [ "$update_abi_baseline" -eq 1 ]; then
  cp "$work/libEbbwatch.so.2.abi" "$abi_baseline"
  say "wrote $abi_baseline"
fi
abidiff --headers-dir2 "$headers" "$abi_baseline" "$linux_build/bin/libEbbwatch.so.2.0.1" ||
  fail "the library's ABI differs from alarm_library/abi/libEbbwatch.so.2.abi (abidiff status $?)"
echo "abidiff: no change against the baseline"
# The check itself, on two stand-ins for the library built from the public header: one whose
# entrance returns int64_t instead of int32_t, one that exports a fourth function. For both abidiff
# must report an ABI change (bit 4 of its status; bits 1 and 2 mean that abidiff itself failed or
# was misused) and name it.
abidiff_abi_change=4
abidiff_failed=3
abi_must_fail() {  # NAME SED_EXPRESSION EXTRA_SOURCE_LINE EXPECTED_REPORT_PATTERN
  local dir="$work/abi-${1// /-}" status=0 entrance_type
  mkdir -p "$dir/ebbwatch"
  sed "$2" "$headers/ebbwatch.h" >"$dir/ebbwatch/ebbwatch.h"
  entrance_type=$(sed -n 's/^EBBWATCH_API \(int[0-9]*_t\) entrance(void);$/\1/p' "$dir/ebbwatch/ebbwatch.h")
  printf '%s\n' '#include "ebbwatch/ebbwatch.h"' \
    "EBBWATCH_API $entrance_type entrance(void) { return 0; }" \
    'EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function alarm) { return alarm != 0; }' \
    'EBBWATCH_API bool terminate_ebbwatch(void) { return false; }' "$3" >"$dir/library.c"
  gcc -g -O2 -fPIC -shared -fvisibility=hidden -I"$dir" -Wl,-soname,libEbbwatch.so.2 \
    -o "$dir/libEbbwatch.so.2.0.1" "$dir/library.c"
  abidiff --headers-dir2 "$dir/ebbwatch" "$abi_baseline" "$dir/libEbbwatch.so.2.0.1" >"$dir/abidiff.txt" || status=$?
  cat "$dir/abidiff.txt"
  [ $((status & abidiff_failed)) -eq 0 ] || fail "abidiff itself failed (status $status) on a library with $1"
  [ $((status & abidiff_abi_change)) -ne 0 ] || fail "abidiff found no ABI change (status $status) in a library with $1"
  grep -Eq -- "$4" "$dir/abidiff.txt" || fail "abidiff did not report a library with $1 as /$4/"
  echo "abidiff: a library with $1 fails the check (status $status), as it must"
}
abi_must_fail "entrance returning int64_t" \
  's/^EBBWATCH_API int32_t entrance(void);/EBBWATCH_API int64_t entrance(void);/' "" \
  "type size changed from 32 to 64"
abi_must_fail "a fourth export" \
  's/^EBBWATCH_API bool terminate_ebbwatch(void);/&\nEBBWATCH_API int ebbwatch_extra(void);/' \
  'EBBWATCH_API int ebbwatch_extra(void) { return 0; }' \
  '^ *\[A\] .*ebbwatch_extra'  # as a function, or as a symbol the debug information does not name

step "Debian packages"
# The packages' version: the release's, or marked when CHANGELOG.md lists unreleased work.
project_version=$(sed -n 's/^project(Ebbwatch VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if awk '/^## \[Unreleased\]/ { inside = 1; next } /^## / { inside = 0 } inside && /^- / { found = 1 } END { exit !found }' CHANGELOG.md; then
  package_version=$project_version+unreleased
else
  package_version=$project_version
fi
rm -rf "$linux_build/packages"
(cd "$linux_build" && cpack -G DEB >/dev/null)
debs=("$linux_build"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -f "$deb" Package Version Architecture Section Depends | sed 's/^/  /'
  dpkg-deb -c "$deb" | awk '{ print "    " $6, $7, $8 }'
done
[ ${#debs[@]} -eq 3 ] || fail "expected libebbwatch2, libebbwatch-dev and ebbwatch-test, made ${#debs[@]} packages"
grep -q libc6 <<<"$(dpkg-deb -f "$linux_build"/packages/libebbwatch2_*.deb Depends)" || fail "libebbwatch2 has no computed Depends"
for deb in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$package_version-1" ] || fail "$(basename "$deb") is not version $package_version-1"
done
grep -qx "libEbbwatch 2 libebbwatch2 (>= $package_version-1)" <<<"$(dpkg-deb -I "$linux_build"/packages/libebbwatch2_*.deb shlibs)" ||
  fail "libebbwatch2's shlibs does not name libEbbwatch 2"
# Unpacked by dpkg into a throw-away root with its own database (no maintainer scripts run there:
# the library's only one is ldconfig, for the host's cache).
debroot=$work/debroot
mkdir -p "$debroot/var/lib/dpkg/info" "$debroot/var/lib/dpkg/updates"
touch "$debroot/var/lib/dpkg/status"
dpkg --root="$debroot" --force-not-root --force-depends --no-triggers --log=/dev/null --unpack "${debs[@]}"
dpkg --root="$debroot" -l 'libebbwatch*' 'ebbwatch*' | tail -n +6
[ "$(readlink -f "$debroot/usr/libexec/ebbwatch/libEbbwatch.so.2")" = "$debroot/usr/$libdir/libEbbwatch.so.2.0.1" ] ||
  fail "the packaged program's library link does not lead to the packaged library"
# The packaged ebbwatch.pc names /usr; a host built from the unpacked libebbwatch-dev alone, with
# the unpacked root as pkg-config's sysroot.
check_pc_paths "$debroot/usr/$libdir/pkgconfig" /usr
PKG_CONFIG_SYSROOT_DIR=$debroot PKG_CONFIG_PATH=$debroot/usr/$libdir/pkgconfig make -s -C "$work/pkg-config-host" -B CFLAGS="-O2 -Wall -Wextra -Werror"
LD_LIBRARY_PATH=$debroot/usr/$libdir "$work/pkg-config-host/consumer"
# The manual pages, as man finds them by name in the unpacked packages (the three functions' names
# lead to ebbwatch(3)), and the changelogs each package ships.
for page in "3 ebbwatch" "3 entrance" "3 set_call_back_alarm_function" "3 terminate_ebbwatch" "1 Ebbwatch_Test"; do
  # shellcheck disable=SC2086  # section and name
  rendered=$(MANWIDTH=80 man -M "$debroot/usr/share/man" $page 2>&1) || fail "man $page: $rendered"
  grep -q "^NAME" <<<"$rendered" || fail "man $page shows no NAME section"
done
echo "man: ebbwatch(3), entrance(3), set_call_back_alarm_function(3), terminate_ebbwatch(3) and Ebbwatch_Test(1) found"
for package in libebbwatch2 libebbwatch-dev ebbwatch-test; do
  doc=$debroot/usr/share/doc/$package
  zcat "$doc/changelog.gz" | cmp -s - CHANGELOG.md || fail "$package's changelog.gz is not CHANGELOG.md"
  head -n 1 <(zcat "$doc/changelog.Debian.gz") | grep -qF "ebbwatch ($package_version-1)" ||
    fail "$package's changelog.Debian.gz does not open with $package_version-1"
done
# No errors and no package without its manual page; warnings are shown (docs/packaging.md says
# why the others stay).
lintian_output=$(lintian --fail-on error --tag-display-limit 0 "${debs[@]}" 2>&1) || fail "lintian: $lintian_output"
grep -v 'running with root privileges' <<<"$lintian_output" || true
if grep -q 'no-manual-page' <<<"$lintian_output"; then fail "lintian: a program without a manual page"; fi
echo "lintian: no errors, no program without a manual page"

step "Windows zip"
if [ "$reuse_windows_build" -eq 0 ]; then
  windows_configure "$windows_build" -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$windows_build" -j "$jobs" --target Ebbwatch Ebbwatch_Test ebbwatch_msvc_import_library
rm -rf "$windows_build/packages"
(cd "$windows_build" && cpack -G ZIP >/dev/null)
zip_file=$(ls "$windows_build"/packages/Ebbwatch-*-win64.zip)
unzip -l "$zip_file"
listing=$(unzip -Z1 "$zip_file")
top=$(basename "$zip_file" .zip)
for file in bin/Ebbwatch.dll bin/Ebbwatch_Test.exe lib/Ebbwatch.dll.a lib/Ebbwatch.lib lib/ebbwatch.def \
            include/ebbwatch/ebbwatch.h LICENSE README.md; do
  grep -qx "$top/$file" <<<"$listing" || fail "the zip lacks $file"
done
if grep -Ei 'test_double|_tests\.exe|gtest|e2e' <<<"$listing"; then fail "test files in the zip"; fi
unzip -q "$zip_file" -d "$work/zip"
unpacked=$work/zip/$top

step "an MSVC-ABI host linked against Ebbwatch.lib with lld-link, run under wine"
msvc=$work/msvc-host
mkdir -p "$msvc"
llvm-dlltool -m i386:x86-64 -d examples/consumer/kernel32.def -l "$msvc/kernel32.lib"
clang --target=x86_64-pc-windows-msvc -ffreestanding -O2 -Wall -Wextra -Werror -DEBBWATCH_USING_SHARED \
  -I"$unpacked/include" -c examples/consumer/msvc_host.c -o "$msvc/msvc_host.obj"
lld-link /nologo /subsystem:console /entry:host_main /nodefaultlib /out:"$unpacked/bin/msvc_host.exe" \
  "$msvc/msvc_host.obj" "$unpacked/lib/Ebbwatch.lib" "$msvc/kernel32.lib"
grep -q 'Name: Ebbwatch.dll' <<<"$(llvm-readobj --coff-imports "$unpacked/bin/msvc_host.exe")" ||
  fail "msvc_host.exe does not import Ebbwatch.dll"
# The Windows build folder's private wine prefix, the one scripts/test-windows.sh makes and uses.
wine_env "$windows_build" "$windows_build/wineprefix" || fail "no wine found; install the packages of scripts/deps.sh"
trap wine_server_stop EXIT
wine_prefix_boot
output=$("$wine_loader" "$unpacked/bin/msvc_host.exe" | tr -d '\r') || fail "msvc_host.exe failed: $output"
echo "$output"
grep -q "works as documented" <<<"$output" || fail "msvc_host.exe did not report success"

step "every install path works"
