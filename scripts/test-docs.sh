#!/usr/bin/env bash
# Runs the code and commands that README.md and docs/*.md mark for checking (scripts/doc_blocks.py
# says how a block is marked), scenario by scenario, each from a clean folder, so that a wrong line
# in a document fails the run. A scenario's folder holds a fresh copy of the sources as ebbwatch/
# (what a reader has after cloning) and is where its blocks run, one after another in one shell, as
# a reader types them; HOME is a folder of its own, stdin is empty and no PKG_CONFIG_PATH,
# LD_LIBRARY_PATH or CMAKE_PREFIX_PATH comes in from outside.
# Scenarios:
#   private     the library built from the sources and installed into ~/.local; hosts through
#               CMake, pkg-config, by hand and from Python
#   subproject  a host's CMake project with the sources as its subfolder ebbwatch/
#   system      the library installed into /usr/local with sudo; the quick start as written
#   packages    the Debian packages made and installed with apt; the quick start and man
#   windows     the Windows zip cross-built, a host built against it with mingw-w64, run under wine
#   cgroup-v1   as system, then the alarm recipe in a memory cgroup v1 made by hand (root and a v1
#               memory hierarchy needed; the recipe names the cgroup after its shell's process id),
#               with the Rust and Go hosts too
#   files       as private, then docs/api.md's watch_files, whose output, and the files a watch
#               opens under strace, are compared with the lists of docs/api.md and the manual
#               page's FILES: where the process runs (whichever list fits its cgroup) and in a
#               memory cgroup v1 made for it (root needed for that); the cgroup v2 machine of
#               scripts/test-cgroup-v2.sh runs docs/api.md's check in its root cgroup and in a
#               memory cgroup v2
# system, packages and cgroup-v1 change the system, so they run in a mount namespace of their own
# in which /usr, /etc and /var are overlays that vanish with it (root needed; skipped, with the
# reason, elsewhere). The blocks marked cgroup-v2 run inside the QEMU machine of
# scripts/test-cgroup-v2.sh, not here. Where sudo is missing and the run is root's, a stand-in runs the command as it is.
# What the documents leave to the reader's machine comes from this one: the build tool's job count
# (CMAKE_BUILD_PARALLEL_LEVEL, by default the number of cores) and ccache, where installed, through
# CMake's launcher variables; wine gets a prefix of its own, kept in build/docs-wineprefix.
# Usage: bash scripts/test-docs.sh [SCENARIO...]   (needs the packages of scripts/deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS
work=$root/build/docs-check
wine_prefix=$root/build/docs-wineprefix
source scripts/lib/wine_env.sh
known_scenarios=(private subproject system packages windows cgroup-v1 files)
# Scenarios whose blocks another script runs.
elsewhere_scenarios=(cgroup-v2)
scenarios=("${known_scenarios[@]}")
[ $# -eq 0 ] || scenarios=("$@")
documents=(README.md docs/*.md)

step() { echo; echo "=== test-docs.sh: $* ($((SECONDS - started)) s)"; }

rm -rf "$work"
mkdir -p "$work/bin"
python3 scripts/doc_blocks.py "$work/blocks" "${documents[@]}"
# Every scenario the documents name is one this script can set up, and each one asked for has blocks.
for folder in "$work"/blocks/*/; do
  name=$(basename "$folder")
  [[ " ${known_scenarios[*]} ${elsewhere_scenarios[*]} " == *" $name "* ]] ||
    { echo "test-docs.sh: the documents mark blocks for \"$name\", which is no scenario of this script" >&2; exit 2; }
done
for name in "${scenarios[@]}"; do
  [[ " ${known_scenarios[*]} " == *" $name "* ]] || { echo "test-docs.sh: no scenario \"$name\"" >&2; exit 2; }
  grep -q "	run	" "$work/blocks/$name/blocks.tsv" 2>/dev/null ||
    { echo "test-docs.sh: the documents hold no block to run for \"$name\"" >&2; exit 2; }
done

# copy_sources DEST: the tree's files as they are now, tracked and new alike, without build output.
copy_sources() {
  mkdir -p "$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do [ ! -e "$file" ] && [ ! -L "$file" ] || printf '%s\0' "$file"; done |
      tar --null -T - -cf - | tar -xf - -C "$1"
  else
    tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$1"
  fi
}

# write_driver NAME: the scenario's blocks as one script: a file block is copied into place, a run
# block is shown and then sourced, so a cd or an export holds for the blocks after it. The shell's
# process id goes to shell.pid, for what a recipe names after it ($$).
write_driver() {
  local blocks=$work/blocks/$1 number action name source
  {
    echo 'set -euo pipefail'
    echo 'echo $$ >shell.pid'
    echo 'trap '\''status=$?; [ "$status" -eq 0 ] || echo "test-docs.sh: FAILED in the block at $block_source (status $status)" >&2'\'' EXIT'
    while IFS=$'\t' read -r number action name source; do
      printf 'block_source=%q\n' "$source"
      if [ "$action" = file ]; then
        printf 'echo "--- %s: writes %s"\n' "$source" "$name"
        printf 'mkdir -p "$(dirname %q)"; cp %q %q\n' "$name" "$blocks/$number.block" "$name"
      else
        printf 'echo "--- %s: runs"; sed "s/^/\\$ /" %q\n' "$source" "$blocks/$number.block"
        printf 'source %q\n' "$blocks/$number.block"
      fi
    done <"$blocks/blocks.tsv"
  } >"$work/$1/driver.sh"
}

# in_overlay COMMAND...: runs it in a mount namespace of its own whose /usr, /etc and /var are
# overlays on tmpfs, so that what it installs vanishes with it.
in_overlay() {
  unshare --mount --propagation private bash -euc '
    layers=$(mktemp -d "$1/overlay.XXXXXX")
    shift
    mount -t tmpfs ebbwatch-docs "$layers"
    for top in usr etc var; do
      mkdir "$layers/$top" "$layers/$top.work"
      mount -t overlay ebbwatch-docs -o "lowerdir=/$top,upperdir=$layers/$top,workdir=$layers/$top.work" "/$top"
    done
    exec "$@"' in_overlay "$work" "$@"
}

# why_not NAME: prints why the scenario cannot run on this machine, or nothing.
why_not() {
  case "$1" in
    system | packages | cgroup-v1)
      if [ "$(id -u)" -ne 0 ]; then echo "it needs root, for a mount namespace with overlays"; return; fi
      grep -qw overlay /proc/filesystems || { echo "the kernel has no overlay file system"; return; }
      in_overlay true 2>/dev/null || { echo "no mount namespace with overlays can be made here"; return; }
      if [ "$1" = cgroup-v1 ] && [ ! -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
        echo "no cgroup v1 memory hierarchy at /sys/fs/cgroup/memory (cgroup v2 has its recipe run by scripts/test-cgroup-v2.sh)"
      fi
      ;;
    files)
      command -v strace >/dev/null || { echo "strace is missing (bash scripts/deps.sh installs it)"; return; }
      strace -o /dev/null true 2>/dev/null || { echo "strace cannot trace a process here"; return; }
      ;;
    windows)
      local tool
      for tool in x86_64-w64-mingw32-gcc wine unzip; do
        command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/deps.sh installs it)"; return; }
      done
      ;;
  esac
}

# The environment of every scenario: the system's own programs first (a reader on Debian runs
# Debian's rustc and go, not a toolchain manager's that may be first in this caller's PATH), then
# the machine's PATH, and nothing else of the caller's but the build's job count and ccache.
if [ "$(id -u)" -eq 0 ] && ! command -v sudo >/dev/null; then
  printf '#!/bin/sh\n# A stand-in for sudo, for root: runs the command as it is.\nexec "$@"\n' >"$work/bin/sudo"
  chmod +x "$work/bin/sudo"
fi
base_environment=(PATH="$work/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:$PATH" LANG=C.UTF-8 TERM=dumb USER="$(id -un)"
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}")
if command -v ccache >/dev/null; then
  base_environment+=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    CCACHE_DIR="$(ccache -k cache_dir)" CCACHE_BASEDIR="$work")
fi

# memory_cgroup_of PID: the process's memory cgroup as /proc/PID/cgroup names it (v1's memory
# line, else v2's), "/" for none.
memory_cgroup_of() {
  local path
  path=$(sed -n 's/^[0-9]*:\([^:]*,\)\{0,1\}memory\(,[^:]*\)\{0,1\}:\(.*\)$/\3/p' "/proc/$1/cgroup")
  [ -n "$path" ] || path=$(sed -n 's/^0:://p' "/proc/$1/cgroup")
  echo "${path:-/}"
}

# check_watch_files FOLDER: the files scenario's comparisons, in its folder, after its blocks ran
# (docs/api.md wrote held.txt, the lists and watch_files there).
check_watch_files() (
  cd "$1"
  # normalize: a path as the lists write it.
  normalize() { sed -E 's|^/proc/[0-9]+/|/proc/self/|; s|^/sys/fs/cgroup/.*/([^/]+)$|cgroup: \1|' | sort -u; }
  # compare WHAT EXPECTED ACTUAL
  compare() {
    if diff -u "$2" "$3"; then echo "test-docs.sh: files: $1: as docs/api.md lists"; else
      echo "test-docs.sh: files: $1: the watch holds other files than docs/api.md's $2 lists" >&2; return 1; fi
  }
  local own expected status=0 cgroup opened listed name page
  own=$(memory_cgroup_of $$)
  if grep -q '^[0-9]*:\([^:]*,\)\{0,1\}memory[,:]' /proc/self/cgroup; then
    # Every cgroup of v1's memory hierarchy, its root included, has the memory files.
    compare "where this runs, in the memory cgroup $own (v1)" held-in-cgroup-v1.txt held.txt || status=1
  elif [ "$own" = / ]; then
    compare "where this runs, in the root cgroup of cgroup v2" held-at-v2-root.txt held.txt || status=1
  elif [ -e "/sys/fs/cgroup$own/memory.current" ]; then
    compare "where this runs, in the memory cgroup $own (v2)" held-in-cgroup-v2.txt held.txt || status=1
  else
    compare "where this runs, in the cgroup $own without the memory controller" held-without-cgroup.txt held.txt || status=1
  fi
  if [ "$(id -u)" -eq 0 ] && [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    cgroup=/sys/fs/cgroup/memory/ebbwatch-files-$$
    mkdir "$cgroup"
    echo 256M >"$cgroup/memory.limit_in_bytes"
    sh -c 'echo $$ > "$1/cgroup.procs" && exec ./watch_files' sh "$cgroup" | sort -u >held-made-cgroup.txt || status=1
    rmdir "$cgroup"
    compare "in a memory cgroup v1 made for it" held-in-cgroup-v1.txt held-made-cgroup.txt || status=1
  else
    echo "test-docs.sh: files: the check in a memory cgroup made for it is SKIPPED: it needs root and a cgroup v1 memory hierarchy"
  fi
  # Every file the library opens is in a list: held, or read at start.
  strace -f -qq -e trace=open,openat -e status=successful -o trace.txt ./watch_files >/dev/null
  opened=$(sed -nE 's/.*open(at)?\((AT_FDCWD, )?"(\/(proc|sys)\/[^"]*)".*/\3/p' trace.txt |
    grep -Ev '^/proc/(self|[0-9]+)/fd$' | normalize)
  listed=$(cat held-without-cgroup.txt held-at-v2-root.txt held-in-cgroup-v1.txt held-in-cgroup-v2.txt read-at-start.txt | sort -u)
  if comm -23 <(echo "$opened") <(echo "$listed") | grep .; then
    echo "test-docs.sh: files: the watch opens the files above, which docs/api.md does not list" >&2
    status=1
  fi
  while read -r name; do
    [ ! -e "$name" ] || grep -qxF "$name" <<<"$opened" ||
      { echo "test-docs.sh: files: docs/api.md says entrance reads $name; it did not" >&2; status=1; }
  done <read-at-start.txt
  # The manual page's FILES names each file of the lists.
  page=$(sed -n '/^\.SH FILES/,/^\.SH /p' ebbwatch/docs/man/ebbwatch.3.in)
  while read -r name; do
    name=${name#cgroup: }
    grep -qF "${name##*/}" <<<"$page" || { echo "test-docs.sh: files: ebbwatch(3)'s FILES does not name ${name##*/}" >&2; status=1; }
  done <<<"$listed"
  [ "$status" -eq 0 ] && echo "test-docs.sh: files: the manual page's FILES names all $(wc -l <<<"$listed") files"
  return "$status"
)

passed=()
skipped=()
failed=()
for name in "${scenarios[@]}"; do
  step "scenario $name"
  reason=$(why_not "$name")
  if [ -n "$reason" ]; then
    echo "test-docs.sh: SKIPPED scenario $name: $reason"
    skipped+=("$name")
    continue
  fi
  folder=$work/$name
  mkdir -p "$folder/home"
  copy_sources "$folder/ebbwatch"
  write_driver "$name"
  environment=("${base_environment[@]}" HOME="$folder/home")
  if [ "$name" = windows ]; then
    environment+=(WINEPREFIX="$wine_prefix" "${wine_settings[@]}")
  fi
  # The files scenario reaches docs/api.md's blocks without the README's hosts, which export this.
  [ "$name" != files ] || environment+=(PKG_CONFIG_PATH="$folder/home/.local/lib/pkgconfig")
  command=(env -i "${environment[@]}" timeout -k 10 1800 bash "$folder/driver.sh")
  case "$name" in system | packages | cgroup-v1) command=(in_overlay "${command[@]}") ;; esac
  status=0
  (cd "$folder" && "${command[@]}" </dev/null) || status=$?
  if [ "$name" = windows ]; then WINEPREFIX=$wine_prefix wineserver -k >/dev/null 2>&1 || true; fi
  # A recipe that failed before its rmdir leaves its cgroup behind, empty once its processes ended.
  if [ "$name" = cgroup-v1 ] && [ -f "$folder/shell.pid" ]; then
    leftover=/sys/fs/cgroup/memory/ebbwatch-$(cat "$folder/shell.pid")
    [ ! -d "$leftover" ] || rmdir "$leftover" || echo "test-docs.sh: could not remove $leftover" >&2
  fi
  if [ "$name" = files ] && [ "$status" -eq 0 ]; then check_watch_files "$folder" || status=$?; fi
  if [ "$status" -eq 0 ]; then passed+=("$name"); else failed+=("$name"); fi
done

step "done"
echo "test-docs.sh: passed: ${passed[*]:-none}; skipped: ${skipped[*]:-none}; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
