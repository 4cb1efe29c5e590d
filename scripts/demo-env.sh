# The demo's pieces on this machine's loopback: a simulated R.Evod with the
# build's sample library, the simulated cloud (real TLS, its own CA) and the
# agent, which reaches the R.Evod by its address (GIGVANE_REVOD_ADDRESS)
# instead of looking for it on the network. Nothing is sent anywhere but
# 127.0.0.1, and nothing needs root. Sourced by scripts/run.sh and by the
# console page's browser test.
#
#   demo_start BUILD_DIR WORK_DIR [AUDIO]
#                   sets DEMO_PORT (the agent's), DEMO_CLOUD (the cloud's base
#                   URL), DEMO_URL (the console page's address), DEMO_AMP_URL
#                   (the amp panel's) and DEMO_AGENT_PID. AUDIO: "" leaves the
#                   amp engine to the machine's audio as it is; "auto" uses the
#                   machine's sound card or running JACK server when it has
#                   one, else does as "dummy": a JACK server of the demo's own
#                   on the dummy driver, with gv-demo-guitar looping a guitar
#                   phrase into the engine's input. DEMO_AUDIO_MODE says which;
#                   with "dummy", DEMO_JACK names the server, DEMO_JACK_PID and
#                   DEMO_GUITAR_PID are its and the guitar's processes.
#   demo_stop       ends everything it started, the last started first
#
# Everything the pieces write stays in WORK_DIR (scratch home and data
# folders included): the user's own agent settings and login item are never
# touched. The caller removes WORK_DIR.
source "$(dirname "${BASH_SOURCE[0]}")/jack-env.sh"
DEMO_PIDS=()
DEMO_PORT=""
DEMO_CLOUD=""
DEMO_URL=""
DEMO_AMP_URL=""
DEMO_AGENT_PID=""
DEMO_AUDIO_MODE=""
DEMO_JACK=""
DEMO_JACK_PID=""
DEMO_GUITAR_PID=""

# A loopback port that nothing listens on now. The agent's usual port is the
# first choice, so that a web editor configured for it finds the demo's agent.
# Other picks stay out of the range the kernel takes outgoing connections'
# ports from: a live connection from such a port keeps the agent from binding
# it, and the check here cannot see that. A pick leaves the port after it free
# of that range too (the HTTPS listener's).
demo_free_port() {
  local p="${1:-}" i lo=32768 hi=60999 base span
  read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ $((65535 - hi)) -ge 2000 ]; then
    base=$((hi + 1)) span=$((65535 - hi - 1))
  elif [ $((lo - 20000)) -ge 2000 ]; then
    base=20000 span=$((lo - 20000 - 1))
  else
    base=49152 span=16000
  fi
  for i in $(seq 50); do
    if [ -n "$p" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
    p=$((base + RANDOM % span))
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

# True when this machine has a sound card or a JACK server of its own running.
demo_has_audio() {
  if [ -r /proc/asound/cards ] && grep -q '^ *[0-9]' /proc/asound/cards; then return 0; fi
  command -v jack_wait >/dev/null && [ "$(env -u JACK_DEFAULT_SERVER jack_wait -c 2>/dev/null)" = running ]
}

# A JACK server of the demo's own on the dummy driver (silent, no sound card
# needed) and the guitar phrase looped into the amp engine's input port.
demo_audio_dummy() {
  local build="$1" work="$2" i
  if ! command -v jackd >/dev/null; then
    echo "jackd is not installed: the amp has no audio server to play on." >&2
    return 1
  fi
  DEMO_JACK="gvdemo$$"
  jack_clear_stale_registry
  jackd -n "$DEMO_JACK" -S --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
  DEMO_PIDS+=($!)
  DEMO_JACK_PID=$!
  for i in $(seq 250); do
    [ "$(jack_wait -s "$DEMO_JACK" -c 2>/dev/null)" = running ] && break
    kill -0 "${DEMO_PIDS[-1]}" 2>/dev/null || break
    sleep 0.02
  done
  if [ "$(jack_wait -s "$DEMO_JACK" -c 2>/dev/null)" != running ]; then
    cat "$work/jackd.log" >&2
    echo "The demo's JACK server did not start." >&2
    return 1
  fi
  JACK_DEFAULT_SERVER="$DEMO_JACK" JACK_NO_START_SERVER=1 \
    "$build/tools/demo_library/gv-demo-guitar" "$work/library/guitar-di.wav" >"$work/guitar.log" 2>&1 &
  DEMO_PIDS+=($!)
  DEMO_GUITAR_PID=$!
  if ! demo_wait_line "$work/guitar.log" '^gv-demo-guitar: \(.*\) loops.*' $! >/dev/null; then
    cat "$work/guitar.log" >&2
    echo "The demo's guitar did not start." >&2
    return 1
  fi
  DEMO_AUDIO_MODE="no sound card found: the amp plays on a JACK server of the demo's own (dummy driver, silent), fed with a looped guitar phrase"
}

demo_start() {
  local build="$1" work="$2" audio="${3:-}" src revod_port tls_port ca base i
  local -a agent_env=()
  src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  mkdir -p "$work/home" "$work/data" "$work/config" "$work/tmp"

  # The R.Evod's library is a copy: the demo changes it. Its mDNS responder
  # stays off; the agent is told the address.
  rm -rf "$work/library"
  cp -r "$build/demo-library" "$work/library"

  if [ "$audio" = auto ] && demo_has_audio; then
    DEMO_AUDIO_MODE="the amp plays on this machine's audio (its sound card or running JACK server)"
  elif [ "$audio" = auto ] || [ "$audio" = dummy ]; then
    demo_audio_dummy "$build" "$work" || return 1
    agent_env+=(JACK_DEFAULT_SERVER="$DEMO_JACK" JACK_NO_START_SERVER=1)
  fi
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
  TMPDIR="$work/tmp" "$build/sim/cloud_sim/cloud-sim" --demo "$work/library" \
    --models 1.0 --models-amps "$work/library/amps" <"$work/cloud.in" \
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
  env "${agent_env[@]}" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" \
    GIGVANE_PORT="$DEMO_PORT" GIGVANE_TLS_PORT="$tls_port" SSL_CERT_FILE="$ca" \
    GIGVANE_ALLOWED_ORIGINS="$DEMO_CLOUD,http://localhost:$DEMO_PORT,$DEMO_CLOUD" \
    GIGVANE_REVOD_ADDRESS="127.0.0.1:$revod_port" \
    GIGVANE_CONSOLE_HTML="$src/web/console/console.html" \
    GIGVANE_AMP_HTML="${GIGVANE_AMP_HTML:-$src/web/amp/index.html}" \
    "$build/src/bootstrap/gigvane-agent" >"$work/agent.log" 2>&1 &
  DEMO_PIDS+=($!)
  DEMO_AGENT_PID=$!
  for i in $(seq 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$DEMO_PORT/ping"; then
      base=$(printf %s "$DEMO_CLOUD" | sed 's/%/%25/g; s/:/%3A/g; s#/#%2F#g')
      DEMO_URL="http://localhost:$DEMO_PORT/console?base=$base&ticket=demo"
      DEMO_AMP_URL="http://localhost:$DEMO_PORT/amp"
      return 0
    fi
    kill -0 "$DEMO_AGENT_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/agent.log" >&2
  echo "The agent did not start." >&2
  return 1
}

demo_stop() {
  local i pid t
  if [ -n "${DEMO_CLOUD_FD:-}" ]; then exec {DEMO_CLOUD_FD}>&-; DEMO_CLOUD_FD=""; fi
  # The last started first (the agent before the peers it talks to, the
  # guitar before its JACK server), each given 5 s to end before it is killed.
  for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${DEMO_PIDS[i]}"
    kill "$pid" 2>/dev/null || continue
    for t in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  DEMO_PIDS=()
  DEMO_AGENT_PID=""
  jack_forget_server "$DEMO_JACK"
}
