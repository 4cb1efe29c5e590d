#!/usr/bin/env bash
# Builds and runs the device fetch benchmark (release flags) in its own build
# folder, once with the default allocator and once with glibc's huge-page
# malloc tunable (get_bytes holds the whole file in memory, and on VMs where
# page faults are costly that dominates its time).
# Usage: bench/device/run_bench.sh [MEGABYTES=500] [ROUNDS=3]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${GV_BENCH_BUILD:-build/bench-device}"
[ -f "$build/build.ninja" ] || cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target device_fetch_bench revod-sim -j2 >/dev/null
exe=$(find "$build" -name device_fetch_bench -type f -perm -u+x | head -1)
echo "== default malloc"
"$exe" "${1:-500}" "${2:-3}" || echo "(failed)"
echo "== GLIBC_TUNABLES=glibc.malloc.hugetlb=1"
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$exe" "${1:-500}" "${2:-3}" || echo "(failed)"
