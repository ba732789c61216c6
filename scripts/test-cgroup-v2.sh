#!/usr/bin/env bash
# The cgroup end-to-end tests on a real cgroup v2 kernel: Debian's cloud kernel boots under QEMU's
# software emulation (no KVM needed) from an initramfs holding busybox, the built library, the test
# programs and their shared libraries. Its init (scripts/cgroup-v2-vm/init) mounts cgroup2, hands
# the memory controller down, runs the programs and powers off; the results come back on the
# serial console. Every test must run and pass there: a skip or a missing result fails the stage,
# and the verdict test must show at least 10,000 polls, 200 verdict changes and no mismatch. The
# tests are counted as a CTest run is (scripts/lib/ctest_counted.sh).
# Usage: bash scripts/test-cgroup-v2.sh [build folder, default build/linux]. Skips, with the reason,
# where QEMU, busybox or the kernel cannot be had. The kernel is kept in build/cgroup-v2-vm/kernel,
# so only the first run downloads it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build/linux}")
work=$root/build/cgroup-v2-vm

# The machine: one emulated CPU, and memory for the largest test's 256 MiB cgroup with room to spare.
vm_memory_mib=768
# The whole run's deadline: about 1 minute on an idle machine; generous for a loaded one.
vm_deadline_s=900
# The verdict test's figures that make its run count (its own test asks only for some of each).
verdict_min_polls=10000
verdict_min_changes=200
programs=(ebbwatch_cgroup_e2e_tests ebbwatch_cgroup_v2_e2e_tests)

output_name=test-cgroup-v2
source "$root/scripts/lib/output.sh"
trap 'say "FAILED: a command failed at line $LINENO"' ERR

[ "$(uname -m)" = x86_64 ] || skip "the programs are built for $(uname -m), and the machine is an x86-64 one"
command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "qemu-system-x86_64 is missing (install the packages of scripts/deps.sh)"
busybox=$(command -v busybox || true)
# ldd fails on a static program, as it should.
[ -n "$busybox" ] && { ldd "$busybox" 2>&1 || true; } | grep -q 'not a dynamic executable' ||
  skip "no static busybox (install busybox-static, as scripts/deps.sh does)"
for tool in cpio gzip ldd dpkg-deb apt-get apt-cache; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done

# ---- The kernel: vmlinuz and the RAM disk module, from Debian's cloud kernel package -------------
mkdir -p "$work/kernel"
# kernel_package: the versioned package that linux-image-cloud-amd64 depends on; empty when apt
# does not know it.
kernel_package() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
package=$(kernel_package)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -q >/dev/null 2>&1 || true
  package=$(kernel_package)
fi
if [ -n "$package" ]; then
  kernel_dir=$work/kernel/${package#linux-image-}
else
  # apt cannot say which one is current: a kernel fetched before will do.
  kernel_dir=$(find "$work/kernel" -mindepth 1 -maxdepth 1 -type d | sort | tail -n 1)
  [ -n "$kernel_dir" ] || skip "apt cannot resolve linux-image-cloud-amd64, and no kernel was fetched before"
fi
version=${kernel_dir##*/}
if [ ! -f "$kernel_dir/vmlinuz" ] || [ ! -f "$kernel_dir/brd.ko" ]; then
  say "fetching $package"
  download=$(mktemp -d)
  # apt's download user must be able to write there.
  ! id _apt >/dev/null 2>&1 || chown _apt "$download" 2>/dev/null || true
  if ! (cd "$download" && apt-get download -q "$package" >"$download/apt.log" 2>&1); then
    say "$(tail -n 3 "$download/apt.log")"
    rm -rf "$download"
    skip "the kernel package $package cannot be downloaded"
  fi
  mkdir -p "$download/tree" "$kernel_dir"
  dpkg-deb --fsys-tarfile "$download"/*.deb |
    tar -x -C "$download/tree" "./boot/vmlinuz-$version" "./lib/modules/$version/kernel/drivers/block/brd.ko"
  mv "$download/tree/lib/modules/$version/kernel/drivers/block/brd.ko" "$kernel_dir/brd.ko"
  mv "$download/tree/boot/vmlinuz-$version" "$kernel_dir/vmlinuz"
  rm -rf "$download"
  # Kernels fetched before this one are not used again.
  find "$work/kernel" -mindepth 1 -maxdepth 1 -type d ! -name "$version" -exec rm -rf {} +
fi
say "kernel $version, from $kernel_dir"

# ---- The programs and the initramfs ----------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON
fi
cmake --build "$build" --target "${programs[@]}" ebbwatch_e2e_child ebbwatch_e2e_holder Ebbwatch
bin=$build/bin

image=$work/initramfs
rm -rf "$image"
mkdir -p "$image"/{bin,dev,proc,sys,tmp,ebbwatch} "$image$bin"
cp "$busybox" "$image/bin/busybox"
cp scripts/cgroup-v2-vm/init "$image/init"
cp "$kernel_dir/brd.ko" "$image/ebbwatch/brd.ko"
# The programs at their build paths, which the tests have compiled in (the children they run) and
# which the programs' run path names (the library).
cp -a "$bin"/libEbbwatch.so* "$image$bin/"
executables=()
for program in "${programs[@]}" ebbwatch_e2e_child ebbwatch_e2e_holder; do
  cp "$bin/$program" "$image$bin/"
  executables+=("$bin/$program")
done
printf '%s\n' "${programs[@]/#/$bin/}" >"$image/ebbwatch/programs"
# The shared libraries they load, the dynamic loader among them, at the paths they are found at.
for library in $(ldd "${executables[@]}" | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | sort -u); do
  case $library in "$bin"/*) continue ;; esac
  mkdir -p "$image$(dirname "$library")"
  cp -L "$library" "$image$library"
done
(cd "$image" && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$work/initramfs.cpio.gz"
say "initramfs of $(du -k "$work/initramfs.cpio.gz" | cut -f 1) KiB"

# ---- The run ---------------------------------------------------------------------------------------
console=$work/console.log
say "booting under QEMU (software emulation); the console follows"
vm_started=$SECONDS
vm_status=0
# The console's carriage returns and the firmware's terminal escapes are dropped. An emulated
# machine on a loaded host can miss the timer interrupts the kernel's IO-APIC check counts at boot,
# which then panics ("IO-APIC + timer doesn't work!", seen under stress-ng --cpu 2): no_timer_check
# leaves that check out, as kernels in virtual machines usually do.
timeout --kill-after=10 "$vm_deadline_s" qemu-system-x86_64 -accel tcg -smp 1 -m "$vm_memory_mib" \
  -nographic -no-reboot -nic none -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet no_timer_check" </dev/null 2>&1 |
  sed -u -e 's/\r//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[c]//g' | tee "$console" ||
  vm_status=$?
vm_seconds=$((SECONDS - vm_started))
[ "$vm_status" -eq 0 ] || say "QEMU ended with status $vm_status after $vm_seconds s (124: the deadline of $vm_deadline_s s)"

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
