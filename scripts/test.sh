#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
preset="${GV_TEST_PRESET:-ci}"
bash scripts/build.sh "$preset"
source scripts/test-env.sh
started=$(date +%s)
start_test_services
trap stop_test_services EXIT
rc=0
ctest --preset "$preset" -j2 --output-on-failure || rc=$?
stop_test_services
trap - EXIT
check_no_leftovers "$started" || rc=1
exit "$rc"
