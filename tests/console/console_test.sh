#!/usr/bin/env bash
# Runs the demo (scripts/demo-env.sh) and drives its console page in headless
# Chromium (console_test.js); screenshots land in BUILD_DIR/web-artifacts.
# Needs chromium and node with playwright-core; says why and skips (77) otherwise.
#
#   console_test.sh BUILD_DIR NODE_MODULES_DIR
set -euo pipefail
build="$1"
export NODE_PATH="$2"
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${CHROMIUM:-}" ] && [ -x "$CHROMIUM" ] || { echo "chromium is not installed"; exit 77; }
[ -d "$NODE_PATH/playwright-core" ] || { echo "playwright-core is not installed (the web_playwright fixture)"; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/gv-console-test-XXXXXX")"
source "$here/../../scripts/demo-env.sh"
trap 'demo_stop; rm -rf "$work"' EXIT
export GIGVANE_NOTRAY=1
unset GIGVANE_PORT  # any free port; the agent's usual one may be a running agent's
GIGVANE_PORT="$(demo_free_port)" demo_start "$build" "$work"
if ! HOME="$work/home" node "$here/console_test.js" "$DEMO_URL" "$build/web-artifacts"; then
  echo "--- agent log"; tail -40 "$work/agent.log"
  echo "--- revod-sim log"; tail -20 "$work/revod-sim.log"
  exit 1
fi
