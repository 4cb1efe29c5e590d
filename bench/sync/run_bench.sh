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
# On a virtual machine that hands freed memory back to its host (free page
# reporting), memory written again later runs at the host's pace (100 MB/s
# and less here once a few GB were freed), and the write phases measure the
# host. For a measurement, pause the reporting as root and restore it after:
#   echo 11 > /sys/module/page_reporting/parameters/page_reporting_order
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
order=/sys/module/page_reporting/parameters/page_reporting_order
if [ -r "$order" ] && [ "$(cat "$order")" -le 10 ]; then
  echo "note: this machine hands freed memory back to its host; write phases may time the host (see $0's head)" >&2
fi
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" "$exe" "$gb" "$work/run" "${3:-0}" "${4:-5}"
