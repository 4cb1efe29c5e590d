#!/bin/bash
# The loopback listener under ten minutes of mixed load (release build):
# wrk on /ping at 16 to 2,000 connections in turn, while agent_api_load adds
# checked /ping clients, POSTs with bodies that must get their own echo,
# failed TLS handshakes, idle sockets, dripped heads and slow bodies. Checks
# that the listener is alive at the end, that no ordinary request went
# unanswered or got another's answer, and that threads, descriptors and memory
# return to their idle level (memory within 8 MiB). Also times /ping while
# 3,000 idle sockets are held open, and ends with a Ctrl+C (SIGINT) while
# requests run: the listener must end in order within its 5 s grace. With a
# sanitizer build, any sanitizer report fails the run.
#   bench/agent_api/load_test.sh [build dir]     (default build/release)
# Environment: SECONDS_TOTAL (600), PHASE (30 s per wrk connection count).
# Only loopback traffic; every loop stops by itself.
set -euo pipefail
BUILD=${1:-build/release}
TOTAL=${SECONDS_TOTAL:-600}
PHASE=${PHASE:-30}
SERVE="$BUILD/bench/agent_api/agent_api_serve"
LOAD="$BUILD/bench/agent_api/agent_api_load"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# A self-signed certificate for the HTTPS listener.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=local.gigvane.test" \
  -keyout "$work/localkey.pem" -out "$work/localcert.pem" >/dev/null 2>&1

"$SERVE" --echo --tls "$work" >"$work/serve.out" 2>"$work/serve.err" &
agent=$!
pids+=("$agent")
for _ in $(seq 200); do grep -q '^tls_port ' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/serve.out")
tls_port=$(awk '/^tls_port /{print $2}' "$work/serve.out")
[ -n "$port" ] && [ -n "$tls_port" ] || { echo "agent_api_serve did not start"; cat "$work/serve.err"; exit 1; }

sample() {  # threads fds rss_kB
  echo "$(awk '/^Threads:/{print $2}' /proc/"$agent"/status) $(ls /proc/"$agent"/fd | wc -l) $(awk '/^VmRSS:/{print $2}' /proc/"$agent"/status)"
}
sleep 1
read -r idle_threads idle_fds idle_rss < <(sample)
echo "idle before: threads $idle_threads, descriptors $idle_fds, RSS ${idle_rss} kB"
# /ping one request at a time while 3,000 idle sockets are held open.
"$LOAD" "$port" --idle-ping 3000

# Peaks, sampled every second.
( peak_t=0; peak_f=0; peak_r=0
  while kill -0 "$agent" 2>/dev/null && [ ! -e "$work/stop-sampling" ]; do
    read -r t f r < <(sample) || break
    (( t > peak_t )) && peak_t=$t; (( f > peak_f )) && peak_f=$f; (( r > peak_r )) && peak_r=$r
    echo "$peak_t $peak_f $peak_r" >"$work/peaks"
    sleep 1
  done ) &
pids+=($!)

"$LOAD" "$port" "$tls_port" "$TOTAL" >"$work/load.out" 2>&1 &
load=$!
pids+=("$load")

# wrk phases until the load client's time is up.
conns=(16 64 256 1000 2000 500 128 2000 16 1000)
start=$(date +%s)
wrk_requests=0; wrk_errors=0; wrk_non2xx=0; i=0
while (( $(date +%s) - start + PHASE <= TOTAL )); do
  c=${conns[$((i % ${#conns[@]}))]}
  out=$(wrk -t2 -c"$c" -d"${PHASE}s" --timeout 10s "http://127.0.0.1:$port/ping" 2>&1)
  req=$(echo "$out" | awk '/requests in/{print $1}')
  err=$(echo "$out" | awk '/Socket errors/{gsub(",",""); print $4+$6+$8+$10}')
  non=$(echo "$out" | awk '/Non-2xx/{print $5}')
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  echo "wrk -c$c: $req requests, $rps req/s, socket errors ${err:-0}, non-2xx ${non:-0}"
  wrk_requests=$((wrk_requests + ${req:-0})); wrk_errors=$((wrk_errors + ${err:-0})); wrk_non2xx=$((wrk_non2xx + ${non:-0}))
  i=$((i + 1))
done
load_rc=0
wait "$load" || load_rc=$?
touch "$work/stop-sampling"
cat "$work/load.out"
read -r peak_threads peak_fds peak_rss <"$work/peaks"

alive=no
curl -sf "http://127.0.0.1:$port/ping" | grep -q '"agent": "gigvane"' && kill -0 "$agent" && alive=yes
# Back to idle: serving threads end after 10 s without work.
for _ in $(seq 60); do
  read -r t f r < <(sample)
  (( t <= idle_threads && f <= idle_fds && r <= idle_rss + 8192 )) && break
  sleep 1
done
read -r end_threads end_fds end_rss < <(sample)
# Ctrl+C while wrk and the hostile clients are busy.
wrk -t2 -c64 -d10s --timeout 10s "http://127.0.0.1:$port/ping" >/dev/null 2>&1 &
burst=$!
pids+=("$burst")
"$LOAD" "$port" "$tls_port" 10 >/dev/null 2>&1 &
burst_load=$!
pids+=("$burst_load")
sleep 3
kill -INT "$agent"
t0=$(date +%s%N)
agent_rc=0
wait "$agent" || agent_rc=$?
stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
wait "$burst" "$burst_load" 2>/dev/null || true
reports=$(grep -c "WARNING: .*Sanitizer" "$work/serve.err" || true)

echo "wrk total: $wrk_requests requests, socket errors $wrk_errors, non-2xx $wrk_non2xx"
echo "peak: threads $peak_threads, descriptors $peak_fds, RSS ${peak_rss} kB"
echo "idle after: threads $end_threads, descriptors $end_fds, RSS ${end_rss} kB (before: $idle_threads, $idle_fds, ${idle_rss} kB)"
echo "agent alive and answering /ping: $alive"
echo "Ctrl+C under load: $(grep '^stopped' "$work/serve.out" || echo 'no stop line'), exit status $agent_rc after ${stop_ms} ms"
echo "sanitizer reports: $reports"
[ -s "$work/serve.err" ] && { echo "agent stderr:"; head -40 "$work/serve.err"; }
ok=yes
[ "$alive" = yes ] || ok=no
[ "$load_rc" = 0 ] || ok=no
(( wrk_errors == 0 && wrk_non2xx == 0 )) || ok=no
(( end_threads <= idle_threads && end_fds <= idle_fds )) || ok=no
(( end_rss <= idle_rss + 8192 )) || ok=no  # memory back within 8 MiB of idle (heap arenas keep a few MiB)
# 0: every request finished; 3: a dripped body outlived the grace and was abandoned.
[ "$agent_rc" = 0 ] || [ "$agent_rc" = 3 ] || ok=no
(( stop_ms <= 7000 )) || ok=no
(( reports == 0 )) || ok=no
echo "load test: $([ $ok = yes ] && echo PASSED || echo FAILED)"
[ $ok = yes ]
