#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it (headless without a display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release gigvane-agent
export GIGVANE_AMP_HTML="${GIGVANE_AMP_HTML:-$PWD/web/amp/index.html}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export GIGVANE_NOTRAY=1; fi
exec build/release/src/bootstrap/gigvane-agent "$@"
