#!/usr/bin/env bash
# Builds a sanitizer preset and runs the whole test suite under it, one test
# at a time: scripts/sanitize.sh tsan|asan-ubsan [ctest arguments...].
# Every process the tests start (the test programs, the agent, the
# simulators) writes its sanitizer reports to build/PRESET/sanitizer-reports,
# also the ones whose output a test never reads; the run fails on any report.
# Slow: on two cores, about an hour for the build and as long for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-}"
case "$preset" in
  tsan | asan-ubsan) shift ;;
  *) echo "usage: scripts/sanitize.sh tsan|asan-ubsan [ctest arguments...]" >&2; exit 2 ;;
esac
bash scripts/build.sh "$preset"
reports="$PWD/build/$preset/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Read by the test presets of both sanitizer builds (CMakePresets.json).
export GV_SANITIZER_LOG="log_path=$reports/report"
source scripts/test-env.sh
started=$(date +%s)
start_test_services
trap stop_test_services EXIT
rc=0
ctest --preset "$preset" -j1 --output-on-failure "$@" || rc=$?
stop_test_services
trap - EXIT
check_no_leftovers "$started" || rc=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports (build/$preset/sanitizer-reports):" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  rc=1
fi
exit "$rc"
