#!/usr/bin/env bash
# Builds (release flags, own build folder) and runs the sync benchmark: deploy
# and pull of a synthetic library of GIGABYTES (default 2.1) between the
# simulators, against curl between the same peers in the same run, in ROUNDS
# (default 5) of the agent's flow then curl's; each phase is judged by the best
# round of each side, and every round is printed.
# The work folder and the simulators' files go to memory (/dev/shm) when it
# has room for about 7 x GIGABYTES, so the write phases measure the transfer
# and not the disk's write-back; else to WORK_DIR (default /tmp).
# LARGE_SONG_MB above 0 makes the first song that large (memory check).
# Usage: bench/sync/run_bench.sh [GIGABYTES] [WORK_DIR] [LARGE_SONG_MB] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${GV_BENCH_BUILD:-build/bench-sync}"
[ -f "$build/build.ninja" ] || cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target sync_bench sync_bench_agent -j2 >/dev/null
exe=$(find "$build" -name sync_bench -type f -perm -u+x | head -1)
gb="${1:-2.1}"
work="${2:-}"
if [ -z "$work" ]; then
  need_kb=$(awk -v g="$gb" 'BEGIN { printf "%d", g * 7 * 1024 * 1024 }')
  if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$need_kb" ] &&
     [ "$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)" -gt "$need_kb" ]; then
    work=$(mktemp -d /dev/shm/gigvane-sync-bench.XXXXXX)
  else
    work=$(mktemp -d /tmp/gigvane-sync-bench.XXXXXX)
  fi
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" "$exe" "$gb" "$work/run" "${3:-0}" "${4:-5}"
