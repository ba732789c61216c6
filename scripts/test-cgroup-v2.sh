#!/usr/bin/env bash
# The cgroup end-to-end tests on a real cgroup v2 kernel: one of Debian's kernels boots under QEMU's
# software emulation (no KVM needed) from an initramfs holding busybox, the built library, the test
# programs and their shared libraries. Its init (scripts/cgroup-v2-vm/init) mounts cgroup2, hands
# the memory controller down, runs the programs and powers off; the results come back on the
# serial console. Every test must run and pass there: a skip or a missing result fails the stage,
# and the verdict test must show at least 10,000 polls, 200 verdict changes and no mismatch. The
# tests are counted as a CTest run is (scripts/lib/ctest_counted.sh). The documents' recipes marked
# for the scenario cgroup-v2 (scripts/doc_blocks.py) run there too, after the tests, and count as
# one more test.
# On x86-64 the same kernel then boots a second time as a machine of 256 MiB, the size of the cgroup
# tests' limit, without a cgroup limit: its init (ebbwatch.mode=side-by-side) runs the e2e child's
# two workloads (a hot file on an ext4 disk image read again and again, then idle; anonymous memory
# in steps of 4 MiB), which must give no alarm for the hot file and an alarm with MemAvailable within
# a tolerance of what the cgroup had at its alarm in the first machine; it counts as one more test.
# Not on arm64 or ppc64el, whose emulation is three times as slow, for a check of the library's
# figures that does not depend on the architecture.
# Usage: bash scripts/test-cgroup-v2.sh [--kernel KERNEL] [build folder]. KERNEL is one of
#   cloud-amd64  Debian's cloud kernel for x86-64, 4 KiB pages (the default; build folder build/linux)
#   arm64-16k    Debian's arm64 kernel with 16 KiB pages, under qemu-system-aarch64 (build/arm64, a
#                cross build with cmake/aarch64-linux-gnu.cmake)
#   cloud-arm64  Debian's cloud kernel for arm64, 4 KiB pages (build/arm64)
#   ppc64el      Debian's ppc64el kernel, 64 KiB pages, under qemu-system-ppc64 (build/ppc64el, a
#                cross build with cmake/powerpc64le-linux-gnu.cmake)
# Skips, with the reason, where QEMU, busybox or the kernel cannot be had. The kernel is kept in
# build/cgroup-v2-vm/kernel (build/cgroup-v2-vm-KERNEL/kernel for the others), so only the first
# run downloads it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kernel=cloud-amd64
if [ "${1:-}" = --kernel ]; then
  kernel=${2:?--kernel needs a name}
  shift 2
fi

output_name=test-cgroup-v2
[ "$kernel" = cloud-amd64 ] || output_name="test-cgroup-v2 $kernel"
source "$root/scripts/lib/output.sh"
trap 'say "FAILED: a command failed at line $LINENO"' ERR

# The machine: one emulated CPU, and memory for the largest test's 256 MiB cgroup with room to spare.
vm_memory_mib=768
# The whole run's deadline: about 1 minute on an idle machine; generous for a loaded one.
vm_deadline_s=900
# The verdict test's figures that make its run count (its own test asks only for some of each).
verdict_min_polls=10000
verdict_min_changes=200
programs=(ebbwatch_cgroup_e2e_tests ebbwatch_cgroup_v2_e2e_tests)

# The side-by-side machine: the cgroup tests' limit, and its hot file's size (theirs: 90 % of the limit).
side_memory_mib=256
side_file_mib=230
side_deadline_s=300

# The kernel's file in its package, /boot/KERNEL_IMAGE-VERSION, and options of the kernel's own.
kernel_image=vmlinuz
kernel_options=""

case $kernel in
  cloud-amd64)
    arch=amd64 kernel_meta=linux-image-cloud-amd64 default_build=build/linux work=$root/build/cgroup-v2-vm
    # An emulated machine on a loaded host can miss the timer interrupts the kernel's IO-APIC check
    # counts at boot, which then panics ("IO-APIC + timer doesn't work!", seen under stress-ng
    # --cpu 2): no_timer_check leaves that check out, as kernels in virtual machines usually do.
    qemu=(qemu-system-x86_64 -accel tcg) serial_device=ttyS0 kernel_options=no_timer_check
    ;;
  arm64-16k | cloud-arm64)
    arch=arm64 default_build=build/arm64 work=$root/build/cgroup-v2-vm-$kernel
    kernel_meta=linux-image-cloud-arm64
    [ "$kernel" = cloud-arm64 ] || kernel_meta=linux-image-6.12-arm64-16k
    # QEMU's "virt" board; "max" has every feature QEMU emulates, pointer authentication and BTI
    # among them (the library is built with -mbranch-protection=standard). pauth-impdef: QEMU's own
    # signing algorithm, far cheaper to emulate than the architecture's QARMA, and as strict.
    qemu=(qemu-system-aarch64 -M virt -cpu "max,pauth-impdef=on" -accel tcg) serial_device=ttyAMA0
    # An arm64 machine under software emulation is about three times as slow.
    vm_deadline_s=1500
    cross_triple=aarch64-linux-gnu
    ;;
  ppc64el)
    # Debian's only ppc64el kernel flavour, built with 64 KiB pages (CONFIG_PPC_64K_PAGES), so a
    # cgroup's per-CPU charge batch (64 pages) is 4 MiB; on POWER9's radix MMU its huge pages are
    # 2 MiB and a pageblock 32 pages. QEMU's pseries board (the hypervisor's console is hvc0) with
    # an emulated POWER9; the package holds an uncompressed vmlinux, which QEMU boots as it is.
    arch=ppc64el default_build=build/ppc64el work=$root/build/cgroup-v2-vm-$kernel kernel_meta=linux-image-powerpc64le
    # x-vof: QEMU's own minimal firmware, which hands the kernel over at once (SLOF takes longer
    # under emulation). The Spectre mitigations' capabilities that TCG cannot give are turned off
    # rather than warned about.
    qemu=(qemu-system-ppc64 -M "pseries,x-vof=on,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off"
      -cpu power9 -accel tcg) serial_device=hvc0
    kernel_image=vmlinux
    vm_deadline_s=1500
    cross_triple=powerpc64le-linux-gnu
    ;;
  *) fail "unknown kernel \"$kernel\" (cloud-amd64, arm64-16k, cloud-arm64 or ppc64el)" ;;
esac
build=$(realpath -m "${1:-$default_build}")

command -v "${qemu[0]}" >/dev/null 2>&1 || skip "${qemu[0]} is missing (install the packages of scripts/deps.sh)"
for tool in cpio gzip xz dpkg-deb apt-get apt-cache; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done

# ---- Debian's packages of the machine's architecture -----------------------------------------------
# amd64: the system's apt. arm64 and ppc64el: apt with a state of its own under build/ (the Debian
# archive and its security updates, of this release, for that architecture only), so the machine's
# packages and apt's configuration are left as they are.
if [ "$arch" = amd64 ]; then
  target_apt() { apt-get "$@"; }
  target_apt_cache() { apt-cache "$@"; }
else
  apt_state=$root/build/apt-$arch
  if [ ! -f "$apt_state/sources.list" ]; then
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    mkdir -p "$apt_state"/{lists/partial,cache/archives/partial,parts}
    printf 'deb http://deb.debian.org/debian %s main\ndeb http://deb.debian.org/debian-security %s-security main\n' \
      "$codename" "$codename" >"$apt_state/sources.list"
    : >"$apt_state/status"
    ! id _apt >/dev/null 2>&1 || chown -R _apt "$apt_state/lists" "$apt_state/cache" 2>/dev/null || true
  fi
  apt_options=(-o Dir::Etc::SourceList="$apt_state/sources.list" -o Dir::Etc::SourceParts="$apt_state/parts"
    -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
    -o Dir::State::status="$apt_state/status" -o APT::Architecture="$arch" -o APT::Architectures::="$arch")
  target_apt() { apt-get "${apt_options[@]}" "$@"; }
  target_apt_cache() { apt-cache "${apt_options[@]}" "$@"; }
fi
# resolved META: the versioned package a meta package depends on; empty when apt does not know it.
resolved() {
  { target_apt_cache depends "$1" 2>/dev/null || true; } | sed -n 's/^ *Depends: \([^ <]*\).*$/\1/p' | head -n 1
}
# fetch PACKAGE FOLDER: downloads the package's .deb into FOLDER; false (with apt's last lines said)
# when it cannot be downloaded.
fetch() {
  mkdir -p "$2"
  # apt's download user must be able to write there.
  ! id _apt >/dev/null 2>&1 || chown _apt "$2" 2>/dev/null || true
  (cd "$2" && target_apt download -q "$1" >"$2/apt.log" 2>&1) || {
    say "$(tail -n 3 "$2/apt.log")"
    return 1
  }
}
# The package lists, read again once when apt does not know the kernel package (a first run, or a
# kernel that has left the archive).
package=$(resolved "$kernel_meta")
if [ -z "$package" ] && { [ "$arch" != amd64 ] || [ "$(id -u)" -eq 0 ]; }; then
  target_apt update -q >/dev/null 2>&1 || true
  package=$(resolved "$kernel_meta")
fi

# ---- busybox, static, for the machine --------------------------------------------------------------
if [ "$arch" = amd64 ]; then
  doc_cc=cc
  [ "$(uname -m)" = x86_64 ] || skip "the programs are built for $(uname -m), and the machine is an x86-64 one"
  busybox=$(command -v busybox || true)
  # ldd fails on a static program, as it should.
  [ -n "$busybox" ] && { ldd "$busybox" 2>&1 || true; } | grep -q 'not a dynamic executable' ||
    skip "no static busybox (install busybox-static, as scripts/deps.sh does)"
  command -v ldd >/dev/null 2>&1 || skip "ldd is missing"
else
  command -v "$cross_triple-readelf" >/dev/null 2>&1 || skip "$cross_triple-readelf is missing (install g++-$cross_triple)"
  cross_root=/usr/$cross_triple
  doc_cc=$cross_triple-gcc
  busybox=$apt_state/busybox
  if [ ! -x "$busybox" ]; then
    say "fetching busybox-static for $arch"
    download=$(mktemp -d)
    fetch busybox-static "$download" || { rm -rf "$download"; skip "busybox-static for $arch cannot be downloaded"; }
    dpkg-deb --fsys-tarfile "$download"/*.deb | tar -x -O ./bin/busybox >"$busybox.new"
    chmod +x "$busybox.new"
    mv "$busybox.new" "$busybox"
    rm -rf "$download"
  fi
fi

# ---- The kernel: its image and the modules the machine needs, from Debian's package -----------------
mkdir -p "$work/kernel"
if [ -n "$package" ]; then
  kernel_dir=$work/kernel/${package#linux-image-}
else
  # apt cannot say which one is current: a kernel fetched before will do.
  kernel_dir=$(find "$work/kernel" -mindepth 1 -maxdepth 1 -type d | sort | tail -n 1)
  [ -n "$kernel_dir" ] || skip "apt cannot resolve $kernel_meta, and no kernel was fetched before"
fi
version=${kernel_dir##*/}
# modules.order lists the modules to load, dependencies first: the RAM disk's driver (brd), and
# ext4 with what it needs where the kernel has it as a module (Debian's arm64-16k does).
# On x86-64, the side-by-side machine's disk image: virtio's PCI transport and its block driver.
# Directories of kernels fetched by an earlier form of this script (no modules.order, or no copy of
# the kernel's configuration) are fetched again.
if [ ! -f "$kernel_dir/$kernel_image" ] || [ ! -f "$kernel_dir/modules.order" ] || [ ! -f "$kernel_dir/config" ]; then
  say "fetching $package"
  download=$(mktemp -d)
  fetch "$package" "$download" || { rm -rf "$download"; skip "the kernel package $package cannot be downloaded"; }
  deb=$(echo "$download"/*.deb)
  mkdir -p "$download/tree" "$kernel_dir/modules"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$download/tree" "./boot/$kernel_image-$version" "./boot/config-$version"
  dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -E '\.ko(\.xz)?$' >"$download/module-paths"
  wanted=(brd)
  # ext4 asks for its checksums' driver by name when it mounts, so that is no dependency of its own.
  grep -qx 'CONFIG_EXT4_FS=m' "$download/tree/boot/config-$version" && wanted+=(ext4)
  grep -qx 'CONFIG_CRYPTO_CRC32C=m' "$download/tree/boot/config-$version" && wanted+=(crc32c_generic)
  if [ "$kernel" = cloud-amd64 ]; then
    grep -qx 'CONFIG_VIRTIO_PCI=m' "$download/tree/boot/config-$version" && wanted+=(virtio_pci)
    grep -qx 'CONFIG_VIRTIO_BLK=m' "$download/tree/boot/config-$version" && wanted+=(virtio_blk)
  fi
  order=()
  # add_module NAME: extracts the module (uncompressed) and adds it to order after its dependencies.
  add_module() {
    local name=$1 path dependency
    case " ${order[*]} " in *" $name "*) return 0 ;; esac
    path=$(grep -E "/${name//[-_]/[-_]}\.ko(\.xz)?\$" "$download/module-paths" | head -n 1)
    [ -n "$path" ] || fail "the module $name is not in $package"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$download/tree" "$path"
    case $path in
      *.xz) xz -dc "$download/tree/$path" >"$kernel_dir/modules/$name.ko" ;;
      *) cp "$download/tree/$path" "$kernel_dir/modules/$name.ko" ;;
    esac
    for dependency in $(tr '\0' '\n' <"$kernel_dir/modules/$name.ko" | sed -n 's/^depends=//p' | tr ',' ' '); do
      add_module "$dependency"
    done
    order+=("$name")
  }
  for module in "${wanted[@]}"; do add_module "$module"; done
  printf '%s\n' "${order[@]}" >"$kernel_dir/modules.order"
  cp "$download/tree/boot/config-$version" "$kernel_dir/config"
  mv "$download/tree/boot/$kernel_image-$version" "$kernel_dir/$kernel_image"
  rm -rf "$download"
  # Kernels fetched before this one are not used again.
  find "$work/kernel" -mindepth 1 -maxdepth 1 -type d ! -name "$version" -exec rm -rf {} +
fi
say "kernel $version, from $kernel_dir; modules: $(paste -sd ' ' "$kernel_dir/modules.order")"

# ---- The programs and the initramfs ----------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$arch" = amd64 ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$cross_triple.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON -DEBBWATCH_BUILD_TEST_PROGRAM=OFF
  fi
fi
cmake --build "$build" --target "${programs[@]}" ebbwatch_e2e_child ebbwatch_e2e_holder Ebbwatch ebbwatch_take_memory
bin=$build/bin

image=$work/initramfs
rm -rf "$image"
mkdir -p "$image"/{bin,dev,proc,sys,tmp,ebbwatch/modules} "$image$bin"
cp "$busybox" "$image/bin/busybox"
cp scripts/cgroup-v2-vm/init "$image/init"
cp "$kernel_dir"/modules/*.ko "$image/ebbwatch/modules/"
cp "$kernel_dir/modules.order" "$image/ebbwatch/modules.order"
# The programs at their build paths, which the tests have compiled in (the children they run) and
# which the programs' run path names (the library).
cp -a "$bin"/libEbbwatch.so* "$image$bin/"
executables=()
for program in "${programs[@]}" ebbwatch_e2e_child ebbwatch_e2e_holder; do
  cp "$bin/$program" "$image$bin/"
  executables+=("$bin/$program")
done
printf '%s\n' "${programs[@]/#/$bin/}" >"$image/ebbwatch/programs"
echo "$bin/ebbwatch_e2e_child" >"$image/ebbwatch/child"
# The documents' cgroup v2 recipes, as one script that the machine runs in /ebbwatch/docs. It has no
# compiler: the C files the documents write are compiled here against the built library, and
# take_memory, which the recipes run, is the examples' own.
blocks=$work/doc-blocks
rm -rf "$blocks"
python3 scripts/doc_blocks.py "$blocks" README.md docs/*.md
docs=$image/ebbwatch/docs
mkdir -p "$docs"
cp "$bin/ebbwatch_take_memory" "$docs/take_memory"
executables+=("$docs/take_memory")
{
  echo 'set -e -o pipefail'
  while IFS=$'\t' read -r number action name source; do
    if [ "$action" = run ]; then
      printf 'echo "ebbwatch-vm: document block %s"\n' "$source"
      cat "$blocks/cgroup-v2/$number.block"
    elif [ "${name%.c}" != "$name" ]; then
      "$doc_cc" -x c -o "$docs/${name%.c}" "$blocks/cgroup-v2/$number.block" -I"$build/include" -L"$bin" -lEbbwatch -Wl,-rpath,"$bin"
      executables+=("$docs/${name%.c}")
    else
      cp "$blocks/cgroup-v2/$number.block" "$docs/$name"
    fi
  done <"$blocks/cgroup-v2/blocks.tsv"
} >"$docs/recipes.sh"
# The shared libraries they load, the dynamic loader among them, at the paths they are found at.
if [ "$arch" = amd64 ]; then
  for library in $(ldd "${executables[@]}" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | sort -u); do
    case $library in "$bin"/*) continue ;; esac
    mkdir -p "$image$(dirname "$library")"
    cp -L "$library" "$image$library"
  done
else
  # Debian's cross libraries are the target's own; its loader looks in /lib/$cross_triple.
  interpreter=$("$cross_triple-readelf" -l "$bin/${programs[0]}" | sed -n 's/.*interpreter: \(.*\)]$/\1/p')
  mkdir -p "$image$(dirname "$interpreter")" "$image/lib/$cross_triple"
  cp -L "$cross_root/lib/$(basename "$interpreter")" "$image$interpreter"
  pending=("${executables[@]}" "$bin/libEbbwatch.so")
  while [ ${#pending[@]} -gt 0 ]; do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for needed in $("$cross_triple-readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      if [ -e "$image/lib/$cross_triple/$needed" ] || [ -e "$bin/$needed" ]; then continue; fi
      [ -e "$cross_root/lib/$needed" ] || fail "$needed, which $(basename "$file") needs, is not in $cross_root/lib"
      cp -L "$cross_root/lib/$needed" "$image/lib/$cross_triple/$needed"
      pending+=("$cross_root/lib/$needed")
    done
  done
fi
(cd "$image" && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initramfs.cpio.gz"
say "initramfs of $(du -k "$work/initramfs.cpio.gz" | cut -f 1) KiB"

# ---- The run ---------------------------------------------------------------------------------------
console=$work/console.log
say "booting under QEMU (software emulation); the console follows"
vm_started=$SECONDS
vm_status=0
# The console's carriage returns and the firmware's terminal escapes are dropped.
timeout --kill-after=10 "$vm_deadline_s" "${qemu[@]}" -smp 1 -m "$vm_memory_mib" \
  -nographic -no-reboot -nic none -kernel "$kernel_dir/$kernel_image" -initrd "$work/initramfs.cpio.gz" \
  -append "console=$serial_device panic=-1 quiet $kernel_options" </dev/null 2>&1 |
  sed -u -e 's/\r//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[c]//g' | tee "$console" ||
  vm_status=$?
vm_seconds=$((SECONDS - vm_started))
[ "$vm_status" -eq 0 ] || say "QEMU ended with status $vm_status after $vm_seconds s (124: the deadline of $vm_deadline_s s)"

# ---- The side-by-side machine (x86-64) --------------------------------------------------------------
side_console=$work/side-by-side-console.log
side_status=0
side_seconds=0
if [ "$kernel" = cloud-amd64 ]; then
  # The hot file, cold at boot, on an ext4 disk image made here (sparse but for the file's blocks),
  # kept for the next runs.
  disk=$work/side-by-side-ext4.img
  if [ ! -f "$disk" ]; then
    command -v mke2fs >/dev/null 2>&1 || fail "mke2fs is missing (install e2fsprogs)"
    contents=$(mktemp -d)
    head -c $((side_file_mib << 20)) < <(yes ebbwatch) >"$contents/hot"
    rm -f "$disk.new"
    truncate -s $(((side_file_mib + 64) << 20)) "$disk.new"
    mke2fs -q -t ext4 -d "$contents" "$disk.new"
    rm -rf "$contents"
    mv "$disk.new" "$disk"
  fi
  say "booting the side-by-side machine of $side_memory_mib MiB; the console follows"
  side_started=$SECONDS
  # A copy of the image, read only to the machine.
  timeout --kill-after=10 "$side_deadline_s" "${qemu[@]}" -smp 1 -m "$side_memory_mib" \
    -nographic -no-reboot -nic none -kernel "$kernel_dir/$kernel_image" -initrd "$work/initramfs.cpio.gz" \
    -drive "file=$disk,format=raw,if=virtio,snapshot=on" \
    -append "console=$serial_device panic=-1 quiet $kernel_options ebbwatch.mode=side-by-side" </dev/null 2>&1 |
    sed -u -e 's/\r//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[c]//g' | tee "$side_console" ||
    side_status=$?
  side_seconds=$((SECONDS - side_started))
fi

# ---- The results -----------------------------------------------------------------------------------
# One line per test: "<passed|failed|skipped|unfinished> <name>", and "nothing <program>" for a
# program that ran no test at all. A test whose program ended (or the machine stopped) before its
# result is unfinished.
results=$work/results.txt
awk -v listed="$(printf '%s ' "${programs[@]/#/$bin/}")" '
  function close_test() { if (current != "") print "unfinished", current; current = "" }
  function close_program() {
    close_test()
    if (program != "" && !ran) print "nothing", program
    program = ""
  }
  # The result of the test that runs; the name of a parameterised test is followed by ", where".
  function result(outcome) {
    name = $4
    sub(/,$/, "", name)
    if (name == current) { print outcome, current; current = "" }
  }
  # The firmware leaves the console mid-line, so the lines of init are found anywhere in a line.
  /ebbwatch-vm: run / { close_program(); program = $0; sub(/.*ebbwatch-vm: run /, "", program); sub(/ at .*/, "", program); ran = 0; seen[program] = 1 }
  /ebbwatch-vm: exit / { close_program() }
  /^\[ RUN      \] / { close_test(); current = $4; ran = 1 }
  /^\[       OK \] / { result("passed") }
  /^\[  FAILED  \] / { result("failed") }
  /^\[  SKIPPED \] / { result("skipped") }
  END {
    close_program()
    n = split(listed, wanted, " ")
    for (i = 1; i <= n; i++) if (!(wanted[i] in seen)) print "nothing", wanted[i]
  }' "$console" >"$results"

# The documents' recipes count as one test.
documents_status=$(sed -n 's/.*ebbwatch-vm: documents exit \([0-9]*\) .*/\1/p' "$console" | tail -n 1)
if [ "$documents_status" = 0 ]; then echo "passed documents' cgroup v2 recipes" >>"$results"
elif [ -n "$documents_status" ]; then echo "failed documents' cgroup v2 recipes (status $documents_status)" >>"$results"
else echo "unfinished documents' cgroup v2 recipes" >>"$results"; fi

# The side-by-side machine counts as one test. Each workload's figure at the alarm lies within one
# step (4 MiB) below its threshold: the cgroup's is 25.6 MiB (a tenth of its 256 MiB limit), the
# machine's a tenth of its MemTotal (about 218 MiB: the kernel keeps its own memory out of it), so
# the two figures differ by at most the step plus the thresholds' difference, about 7.8 MiB.
side_problems=()
if [ "$kernel" = cloud-amd64 ]; then
  side_total_kib=$(sed -n 's/.*ebbwatch-vm: up after .* side-by-side machine, .*MemTotal: \([0-9]*\) kB.*/\1/p' "$side_console" | tail -n 1)
  [ -n "$side_total_kib" ] || side_problems+=("the side-by-side machine never came up (see $side_console)")
  [ "$side_status" -eq 0 ] || side_problems+=("the side-by-side machine's QEMU ended with status $side_status")
  hot=$(sed -n 's/.*ebbwatch-vm: side-by-side hot-file: HOT \(.*\)$/\1/p' "$side_console" | tail -n 1)
  [ "$hot" = "0 0" ] || side_problems+=("the machine's hot file gave alarms while reading and while idle: \"${hot:-none reported}\", not \"0 0\"")
  for workload in hot-file anonymous; do
    exit_status=$(sed -n "s/.*ebbwatch-vm: side-by-side $workload: exit \\([0-9]*\\).*/\\1/p" "$side_console" | tail -n 1)
    [ "$exit_status" = 0 ] || side_problems+=("the machine's $workload child ended with status ${exit_status:-unknown}")
    machine_kib=$(sed -n "s/.*ebbwatch-vm: side-by-side $workload: MemAvailable \\([0-9]*\\) kB.*/\\1/p" "$side_console" | tail -n 1)
    cgroup_mib=$(sed -n "s/^AVAILABLE_AT_ALARM_MIB $workload \\([0-9.]*\\)$/\\1/p" "$console" | tail -n 1)
    if [ -z "$machine_kib" ] || [ -z "$cgroup_mib" ] || [ -z "$side_total_kib" ]; then
      side_problems+=("$workload: no figure to compare (machine: ${machine_kib:-none} kB, cgroup: ${cgroup_mib:-none} MiB)")
      continue
    fi
    comparison=$(awk -v machine_kib="$machine_kib" -v cgroup_mib="$cgroup_mib" -v total_kib="$side_total_kib" \
      -v limit_mib="$side_memory_mib" 'BEGIN {
        machine = machine_kib / 1024; tolerance = 4 + limit_mib / 10 - total_kib / 1024 / 10
        difference = cgroup_mib - machine; if (difference < 0) difference = -difference
        printf "%s %.1f %.1f %.1f %.1f", difference <= tolerance ? "within" : "beyond", machine, cgroup_mib, difference, tolerance
      }')
    read -r verdict machine_mib cgroup_mib difference tolerance <<<"$comparison"
    say "side by side, $workload: available at the alarm $machine_mib MiB in the machine of $side_memory_mib MiB (MemTotal $((side_total_kib / 1024)) MiB), $cgroup_mib MiB in the cgroup of $side_memory_mib MiB: $difference MiB apart, tolerance $tolerance MiB"
    [ "$verdict" = within ] || side_problems+=("$workload: the machine's $machine_mib MiB and the cgroup's $cgroup_mib MiB available at the alarm are $difference MiB apart, beyond $tolerance MiB")
  done
  say "the side-by-side machine ran $side_seconds s; console in $side_console"
  if [ ${#side_problems[@]} -eq 0 ]; then echo "passed side-by-side machine of $side_memory_mib MiB" >>"$results"
  else echo "failed side-by-side machine of $side_memory_mib MiB" >>"$results"; fi
fi

grep -q 'ebbwatch-vm: up after' "$console" || say "the machine never came up (see $console)"
passed=$(grep -c '^passed ' "$results" || true)
total=$(wc -l <"$results")
failed=$((total - passed))
echo
say "results in the machine:"
sed 's/^/  /' "$results"
# Counted as a CTest run is, so test.sh's closing line includes them.
if [ -n "${EBBWATCH_CTEST_COUNTS:-}" ]; then
  percent=0
  [ "$total" -eq 0 ] || percent=$((100 * passed / total))
  echo "$percent% tests passed, $failed tests failed out of $total" >>"$EBBWATCH_CTEST_COUNTS"
fi

problems=()
[ "$total" -gt 0 ] || problems+=("no test result came back")
[ "$failed" -eq 0 ] || problems+=("$failed of $total tests did not pass (a skip counts: every test must run here)")
while read -r outcome name; do
  problems+=("$outcome: $name")
done < <(grep -v '^passed ' "$results" || true)
problems+=("${side_problems[@]}")
[ "$vm_status" -eq 0 ] || problems+=("QEMU ended with status $vm_status")
verdict=$(grep -E '^polls [0-9]+ changes [0-9]+ ' "$console" | tail -n 1 || true)
if [ -z "$verdict" ]; then
  problems+=("the verdict test printed no counts")
else
  read -r _ polls _ changes _ _ _ mismatches _ <<<"$verdict"
  say "verdict test: $polls polls, $changes verdict changes, $mismatches mismatches"
  [ "$polls" -ge "$verdict_min_polls" ] || problems+=("the verdict test made $polls polls, fewer than $verdict_min_polls")
  [ "$changes" -ge "$verdict_min_changes" ] || problems+=("the verdict test saw $changes verdict changes, fewer than $verdict_min_changes")
  [ "$mismatches" -eq 0 ] || problems+=("the verdict test found $mismatches mismatches")
fi
say "the machine ran $vm_seconds s; console in $console"
if [ ${#problems[@]} -gt 0 ]; then
  for problem in "${problems[@]}"; do say "problem: $problem"; done
  fail "cgroup v2 under QEMU: ${problems[0]}"
fi
say "passed: $passed tests on cgroup v2"
