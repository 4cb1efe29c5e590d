# Services the tests need: a JACK server on the dummy backend (real audio
# streams without a sound card). Sourced by scripts/test.sh.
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
