#!/usr/bin/env bash
# Installs what is needed, builds everything the demo uses and runs it: the
# agent together with a simulated R.Evod (a small library of songs whose
# stems the build renders) and the simulated cloud, all on this machine's
# loopback. Prints the addresses to open and where the amp's audio goes (a
# machine without a sound card gets a JACK server of the demo's own and a
# looped guitar phrase); Ctrl+C ends everything.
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

bash scripts/build.sh release gigvane-agent revod-sim cloud-sim gv_demo_library gv-demo-guitar
WORK="$(mktemp -d "${TMPDIR:-/tmp}/gigvane-demo-XXXXXX")"
source scripts/demo-env.sh
cleanup() {
  demo_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
demo_start "$PWD/build/release" "$WORK" auto

echo
echo "gigvane demo: the agent, a simulated R.Evod and the simulated cloud are running on this machine."
echo "Open  $DEMO_URL"
echo "Amp   $DEMO_AMP_URL"
echo "Audio: $DEMO_AUDIO_MODE."
echo "Logs in $WORK (removed at the end) · Ctrl+C ends the demo."
wait "$DEMO_AGENT_PID"
