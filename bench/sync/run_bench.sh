#!/usr/bin/env bash
# Builds (release flags, own build folder) and runs the sync benchmark: deploy
# and pull of a synthetic library of GIGABYTES (default 2.1) between the
# simulators, against curl between the same peers in the same run.
# Needs about 3 x GIGABYTES of free disk under WORK_DIR (default /tmp).
# LARGE_SONG_MB above 0 makes the first song that large (memory check).
# Usage: bench/sync/run_bench.sh [GIGABYTES] [WORK_DIR] [LARGE_SONG_MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${GV_BENCH_BUILD:-build/bench-sync}"
[ -f "$build/build.ninja" ] || cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target sync_bench sync_bench_agent -j2 >/dev/null
exe=$(find "$build" -name sync_bench -type f -perm -u+x | head -1)
"$exe" "${1:-2.1}" "${2:-/tmp}" "${3:-0}"
