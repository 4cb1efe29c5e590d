# Services the tests need: a JACK server on the dummy backend (real audio
# streams without a sound card), and the check that the tests left no
# process of theirs running. Sourced by scripts/test.sh.
source "$(dirname "${BASH_SOURCE[0]}")/jack-env.sh"
JACKD_PID=""
start_test_services() {
  export JACK_NO_START_SERVER=1
  export JACK_DEFAULT_SERVER="${JACK_DEFAULT_SERVER:-gvtest}"
  if command -v jackd >/dev/null; then
    jack_clear_stale_registry
    jackd -n "$JACK_DEFAULT_SERVER" -S --no-realtime -d dummy -r 48000 -p 256 >/tmp/gv-jackd.log 2>&1 &
    JACKD_PID=$!
    local t=0
    until [ "$(jack_wait -s "$JACK_DEFAULT_SERVER" -c 2>/dev/null)" = running ] || [ $t -ge 500 ]; do
      sleep 0.01; t=$((t + 1))
    done
  fi
}
stop_test_services() {
  # Only a server that ran until now was ours: one whose name was taken ended
  # at once, and the files under that name belong to the server that has it.
  if [ -n "$JACKD_PID" ] && kill "$JACKD_PID" 2>/dev/null; then
    wait "$JACKD_PID" 2>/dev/null || true
    jack_forget_server "$JACK_DEFAULT_SERVER"
  fi
  JACKD_PID=""
}

# The programs tests start (servers, simulators, JACK clients). Fails, naming
# them, when any of them that started after SINCE (seconds since the epoch)
# still runs: every test ends what it started, also when it fails. Fails too,
# naming them, when the JACK servers the tests started (theirs are named gv…)
# left files in /dev/shm since then.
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
  left=$(find /dev/shm -maxdepth 1 \( -name 'jack_gv*' -o -name "jack_sem.$(id -u)_gv*" \) -newermt "@$since" 2>/dev/null)
  if [ -n "$left" ]; then
    echo "The tests' JACK servers left files in /dev/shm:" >&2
    echo "$left" >&2
    return 1
  fi
}
