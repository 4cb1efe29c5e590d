#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"; shift || true
# ccache: paths relative to the checkout so clean clones elsewhere hit the cache;
# the tests' precompiled header cached too (ccache needs the sloppiness for it).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}" \
  CCACHE_SLOPPINESS="pch_defines,time_macros"
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
