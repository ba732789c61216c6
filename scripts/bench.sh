#!/usr/bin/env bash
# Builds and runs the benchmarks (Release). Usage: bash scripts/bench.sh [--cpu-seconds=N] [Google Benchmark options]
# --cpu-seconds=N: how long each variant of the thread-CPU comparison runs in all (10 by default), in
# half-second segments interleaved and shuffled with the others. The v1-limit variants need root
# and a cgroup v1 memory hierarchy; they are left out, with the reason, elsewhere. The idle-host rows
# start 1, 100 and 500 processes of each kind (hosts on the poll grid, hosts off it, bare loops; and
# 100 hosts under a v1 limit, root needed) for 2 s, three times, and count the machine's timer
# interrupts and context switches meanwhile; EBBWATCH_BENCH_IDLE_COUNTS=1,100 narrows the counts.
# The program says what each figure means; docs/benchmarks.md has more, and figures measured here.
# CMAKE_BUILD_PARALLEL_LEVEL=N builds with N jobs (by default the build tool's own choice).
# It first runs scripts/deps.sh with no option: every package the project's tests use (wine, QEMU, Qt).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "bench.sh: installing every package of scripts/deps.sh (the benchmark library among them) first"
bash scripts/deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_BUILD_BENCH=ON \
  -DEBBWATCH_BUILD_TESTS=OFF -DEBBWATCH_BUILD_TEST_PROGRAM=OFF
cmake --build build/bench --target ebbwatch_bench
exec build/bench/bin/ebbwatch_bench "$@"
