#!/usr/bin/env bash
# Installs what is needed, builds everything the demo uses and runs it: the
# agent together with a simulated R.Evod (a small library of songs whose
# stems the build renders) and the simulated cloud, all on this machine's
# loopback. Prints the address to open; Ctrl+C ends everything.
#
#   bash scripts/run.sh           the demo
#   bash scripts/run.sh --agent   the agent alone, as an installed copy runs
#
# Headless (no tray icon) when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export GIGVANE_NOTRAY=1; fi

if [ "${1:-}" = "--agent" ]; then
  shift
  bash scripts/build.sh release gigvane-agent
  export GIGVANE_AMP_HTML="${GIGVANE_AMP_HTML:-$PWD/web/amp/index.html}"
  exec build/release/src/bootstrap/gigvane-agent "$@"
fi

bash scripts/build.sh release gigvane-agent revod-sim cloud-sim gv_demo_library
WORK="$(mktemp -d "${TMPDIR:-/tmp}/gigvane-demo-XXXXXX")"
source scripts/demo-env.sh
cleanup() {
  demo_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
demo_start "$PWD/build/release" "$WORK"

echo
echo "gigvane demo: the agent, a simulated R.Evod and the simulated cloud are running on this machine."
echo "Open  $DEMO_URL"
echo "Logs in $WORK (removed at the end) · Ctrl+C ends the demo."
wait "${DEMO_PIDS[2]}"
