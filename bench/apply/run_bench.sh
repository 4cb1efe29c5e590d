#!/usr/bin/env bash
# Builds and runs the live apply benchmark (release flags) in its own build
# folder. Usage: bench/apply/run_bench.sh [ROUNDS=2] [STEMS=10] [SECONDS=180]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${GV_BENCH_BUILD:-build/bench-apply}"
[ -f "$build/build.ninja" ] || cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target apply_bench revod-cli -j2 >/dev/null
exe=$(find "$build" -name apply_bench -type f -perm -u+x | head -1)
"$exe" "${1:-2}" "${2:-10}" "${3:-180}"
