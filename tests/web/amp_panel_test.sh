#!/usr/bin/env bash
# Runs the demo (scripts/demo-env.sh) with its own JACK server and looped
# guitar, and drives its amp panel in headless Chromium (amp_panel_test.mjs)
# at a phone's and a desktop's width. Needs chromium, node with
# playwright-core and jackd; says why and skips (77) otherwise. Everything it
# starts ends with it, also when it fails.
#
#   amp_panel_test.sh BUILD_DIR NODE_MODULES_DIR
set -euo pipefail
build="$1"
modules="$2"
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${CHROMIUM:-}" ] && [ -x "$CHROMIUM" ] || { echo "SKIP: chromium is not installed"; exit 77; }
[ -d "$modules/playwright-core" ] || { echo "SKIP: playwright-core is not installed (the web_playwright fixture)"; exit 77; }
command -v jackd >/dev/null || { echo "SKIP: jackd is not installed"; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/gv-amp-panel-XXXXXX")"
source "$here/../../scripts/demo-env.sh"
trap 'demo_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export GIGVANE_NOTRAY=1
unset GIGVANE_PORT GIGVANE_MODELS_DIR JACK_DEFAULT_SERVER
GIGVANE_PORT="$(demo_free_port)" GIGVANE_AMP_HTML="$here/../../web/amp/index.html" demo_start "$build" "$work" dummy
echo "demo up: $DEMO_AMP_URL ($DEMO_AUDIO_MODE)"
# The test quits the demo's JACK server under the amp and starts new ones
# (with the guitar) itself; it ends what it started.
if ! GV_NODE_MODULES="$modules" GV_ARTIFACTS="$build/web-artifacts" GV_DEMO_HOME="$work/home" \
    GV_DEMO_JACK="$DEMO_JACK" GV_DEMO_JACK_PID="$DEMO_JACK_PID" GV_DEMO_GUITAR_PID="$DEMO_GUITAR_PID" \
    GV_DEMO_GUITAR="$build/tools/demo_library/gv-demo-guitar" GV_DEMO_GUITAR_WAV="$work/library/guitar-di.wav" \
    node "$here/amp_panel_test.mjs" "$DEMO_AMP_URL"; then
  echo "--- agent log"; tail -40 "$work/agent.log"
  echo "--- guitar"; tail -5 "$work/guitar.log"
  exit 1
fi
