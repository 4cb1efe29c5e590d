# The demo's pieces on this machine's loopback: a simulated R.Evod with the
# build's sample library, the simulated cloud (real TLS, its own CA) and the
# agent, which reaches the R.Evod by its address (GIGVANE_REVOD_ADDRESS)
# instead of looking for it on the network. Nothing is sent anywhere but
# 127.0.0.1, and nothing needs root. Sourced by scripts/run.sh and by the
# console page's browser test.
#
#   demo_start BUILD_DIR WORK_DIR   sets DEMO_PORT (the agent's), DEMO_CLOUD
#                                   (the cloud's base URL) and DEMO_URL (the
#                                   console page's address)
#   demo_stop                       ends everything it started
#
# Everything the pieces write stays in WORK_DIR (scratch home and data
# folders included): the user's own agent settings and login item are never
# touched. The caller removes WORK_DIR.
DEMO_PIDS=()
DEMO_PORT=""
DEMO_CLOUD=""
DEMO_URL=""

# A loopback port that nothing listens on now. The agent's usual port is the
# first choice, so that a web editor configured for it finds the demo's agent.
demo_free_port() {
  local p="${1:-}" i
  for i in $(seq 50); do
    if [ -n "$p" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
    p=$((49152 + RANDOM % 16000))
  done
  echo "no free loopback port found" >&2
  return 1
}

# Waits up to 10 s for a line "<key> <value>" in a program's output; prints the value.
demo_wait_line() {
  local file="$1" pattern="$2" pid="$3" i value
  for i in $(seq 200); do
    value=$(sed -n "s/$pattern/\\1/p" "$file" 2>/dev/null | head -1)
    if [ -n "$value" ]; then echo "$value"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

demo_start() {
  local build="$1" work="$2" src revod_port tls_port ca base i
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  mkdir -p "$work/home" "$work/data" "$work/config" "$work/tmp"

  # The R.Evod's library is a copy: the demo changes it. Its mDNS responder
  # stays off; the agent is told the address.
  rm -rf "$work/library"
  cp -r "$build/demo-library" "$work/library"
  TMPDIR="$work/tmp" "$build/sim/revod_sim/revod-sim" --listen 127.0.0.1 --port 0 --ws-port 0 \
    --db "$work/library/device.db" --mdns off --reboot-ms 500 >"$work/revod-sim.log" 2>&1 &
  DEMO_PIDS+=($!)
  if ! revod_port=$(demo_wait_line "$work/revod-sim.log" '^revod-sim: API on [^ ]* port \([0-9]*\),.*' $!); then
    cat "$work/revod-sim.log" >&2
    echo "The simulated R.Evod did not start." >&2
    return 1
  fi

  # The cloud serves until its input closes (demo_stop closes it, so it
  # removes its own files).
  rm -f "$work/cloud.in"
  mkfifo "$work/cloud.in"
  TMPDIR="$work/tmp" "$build/sim/cloud_sim/cloud-sim" --demo "$work/library" <"$work/cloud.in" \
    >"$work/cloud-sim.out" 2>"$work/cloud-sim.log" &
  DEMO_PIDS+=($!)
  exec {DEMO_CLOUD_FD}>"$work/cloud.in"
  if ! ca=$(demo_wait_line "$work/cloud-sim.out" '^ca_file \(.*\)' $!); then
    cat "$work/cloud-sim.log" >&2
    echo "The simulated cloud did not start." >&2
    return 1
  fi
  DEMO_CLOUD=$(sed -n 's/^base_url //p' "$work/cloud-sim.out")

  # The agent trusts the simulated cloud (its CA, and its host as the
  # service's sites); the console page plays the web editor, so the editor's
  # origin is the page's.
  DEMO_PORT=$(demo_free_port "${GIGVANE_PORT:-48652}")
  tls_port=$(demo_free_port $((DEMO_PORT + 1)))
  env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" \
    GIGVANE_PORT="$DEMO_PORT" GIGVANE_TLS_PORT="$tls_port" SSL_CERT_FILE="$ca" \
    GIGVANE_ALLOWED_ORIGINS="$DEMO_CLOUD,http://localhost:$DEMO_PORT,$DEMO_CLOUD" \
    GIGVANE_REVOD_ADDRESS="127.0.0.1:$revod_port" \
    GIGVANE_CONSOLE_HTML="$src/web/console/console.html" \
    GIGVANE_AMP_HTML="${GIGVANE_AMP_HTML:-$src/web/amp/index.html}" \
    "$build/src/bootstrap/gigvane-agent" >"$work/agent.log" 2>&1 &
  DEMO_PIDS+=($!)
  for i in $(seq 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$DEMO_PORT/ping"; then
      base=$(printf %s "$DEMO_CLOUD" | sed 's/%/%25/g; s/:/%3A/g; s#/#%2F#g')
      DEMO_URL="http://localhost:$DEMO_PORT/console?base=$base&ticket=demo"
      return 0
    fi
    kill -0 "${DEMO_PIDS[2]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/agent.log" >&2
  echo "The agent did not start." >&2
  return 1
}

demo_stop() {
  local pid
  if [ -n "${DEMO_CLOUD_FD:-}" ]; then exec {DEMO_CLOUD_FD}>&-; DEMO_CLOUD_FD=""; fi
  # The agent first, then the peers it talks to.
  for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do kill "${DEMO_PIDS[i]}" 2>/dev/null || true; done
  for pid in "${DEMO_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  DEMO_PIDS=()
}
