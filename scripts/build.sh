#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"; shift || true
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/gigvane-ccache}"
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
