#!/usr/bin/env bash
# Installs every Debian 12 package the agent, its tests and benchmarks need.
set -euo pipefail
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -E); fi
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git curl openssl
  libcurl4-openssl-dev libssl-dev libboost-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libzip-dev libdeflate-dev zlib1g-dev zip unzip
  portaudio19-dev libasound2-dev libsndfile1-dev libeigen3-dev libfftw3-dev libsoxr-dev
  libayatana-appindicator3-dev libgtk-3-dev libnotify-dev libcairo2-dev libglib2.0-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  jackd2 libjack-jackd2-dev iproute2 xvfb xauth dbus dbus-x11
  libzita-convolver-dev aubio-tools wrk nginx-light clang libclang-rt-14-dev
  chromium nodejs
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The browser tests drive chromium with playwright-core from npm; some nodejs
# builds bring npm along, Debian's needs its own package.
if ! command -v npm >/dev/null; then
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends npm
fi
