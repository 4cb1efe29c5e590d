#!/usr/bin/env bash
# Crash-point harness: the real agent (host and carried payload, release
# flags) is killed with SIGKILL KILLS times (default 210), spread over deploy,
# pull, live apply, model pack install, preset save, device settings write and
# payload update, at random moments and at named points; after each restart
# the files it writes and the device must be in a state the next run takes
# up, and every workflow must work again. Runs under nice; loopback only.
# Usage: bench/crash/run_crash.sh [KILLS] [SEED]     (GV_CRASH_BUILD: build folder, default build/ci)
#        bench/crash/run_crash.sh short [SEED]        (21 kills, a few minutes)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${GV_CRASH_BUILD:-build/ci}"
preset=$(basename "$build")
[ -f "$build/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build "$build" --target crash_driver gigvane-agent gv-payload-pack >/dev/null
kills="${1:-210}"
[ "$kills" = short ] && kills=21
exec nice -n 10 "$build/bench/crash/crash_driver" "$kills" ${2:+"$2"}
