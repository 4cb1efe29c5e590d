# Services the tests need: a JACK server on the dummy backend (real audio
# streams without a sound card), and the check that the tests left no
# process of theirs running. Sourced by scripts/test.sh.
JACKD_PID=""
start_test_services() {
  export JACK_NO_START_SERVER=1
  export JACK_DEFAULT_SERVER="${JACK_DEFAULT_SERVER:-gvtest}"
  if command -v jackd >/dev/null; then
    # A server killed hard leaves its entry in JACK's registry, and once its
    # pid is recycled the entry looks alive: after enough of them no server
    # starts ("Too many servers already active"). With no jackd running, the
    # registry only holds such leftovers.
    if [ -z "$(ps -eo stat=,comm= | awk '$2 == "jackd" && $1 !~ /^Z/')" ]; then
      rm -f /dev/shm/jack-shm-registry
    fi
    jackd -n "$JACK_DEFAULT_SERVER" -S --no-realtime -d dummy -r 48000 -p 256 >/tmp/gv-jackd.log 2>&1 &
    JACKD_PID=$!
    local t=0
    until [ "$(jack_wait -s "$JACK_DEFAULT_SERVER" -c 2>/dev/null)" = running ] || [ $t -ge 500 ]; do
      sleep 0.01; t=$((t + 1))
    done
  fi
}
stop_test_services() {
  if [ -n "$JACKD_PID" ]; then kill "$JACKD_PID" 2>/dev/null || true; wait "$JACKD_PID" 2>/dev/null || true; fi
}

# The programs tests start (servers, simulators, JACK clients). Fails, naming
# them, when any of them that started after SINCE (seconds since the epoch)
# still runs: every test ends what it started, also when it fails.
GV_TEST_PROGRAMS="jackd jack_metro gv-demo-guitar gigvane-agent revod-sim cloud-sim"
check_no_leftovers() {
  local since="$1" now left
  now=$(date +%s)
  left=$(ps -eo pid=,etimes=,stat=,comm=,args= | awk -v age=$((now - since)) -v names=" $GV_TEST_PROGRAMS " \
    '$3 !~ /^Z/ && $2 <= age && index(names, " " $4 " ") { print }')
  if [ -n "$left" ]; then
    echo "Processes the tests started are still running:" >&2
    echo "$left" >&2
    return 1
  fi
}
