#!/usr/bin/env bash
# Fault-injection soak: the real agent (host and carried payload, release
# flags) runs deploys, pulls, live applies, settings operations and Wi-Fi
# joins for SECONDS (default 600, the fault-free warm-up of one job of each
# kind included) against simulators that drop, stall, cut and corrupt replies;
# it must leak no thread, descriptor or temporary file, end every job and keep
# answering /ping. Runs under nice; loopback only.
# Usage: bench/soak/run_soak.sh [SECONDS] [SEED]     (GV_SOAK_BUILD: build folder, default build/ci)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${GV_SOAK_BUILD:-build/ci}"
preset=$(basename "$build")
[ -f "$build/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build "$build" --target soak_driver gigvane-agent >/dev/null
exec nice -n 10 "$build/bench/soak/soak_driver" "$build/src/bootstrap/gigvane-agent" "${1:-600}" ${2:+"$2"}
