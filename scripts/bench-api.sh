#!/bin/bash
# /ping throughput of the agent's loopback listener, measured with wrk on
# loopback against nginx serving the same JSON body in the same run (reported
# as a ratio), plus the listener's idle resident memory.
#   scripts/bench-api.sh [path/to/agent_api_serve]
# Environment: DUR (seconds per run, 5), CONN (wrk connections, 32).
set -euo pipefail
BIN=${1:-build/release/bench/agent_api/agent_api_serve}
DUR=${DUR:-5}
CONN=${CONN:-32}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$BIN" >"$work/agent.out" 2>&1 &
pids+=($!)
agent=$!
for _ in $(seq 100); do grep -q '^port ' "$work/agent.out" 2>/dev/null && break; sleep 0.05; done
aport=$(awk '/^port /{print $2}' "$work/agent.out")
sleep 1
idle_rss=$(awk '/VmRSS/{print $2}' "/proc/$agent/status")
body=$(curl -s "http://127.0.0.1:$aport/ping")

nport=$((20000 + RANDOM % 20000))
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    location = /ping {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '$body';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/ping" >/dev/null && break; sleep 0.05; done
[ "$(curl -s "http://127.0.0.1:$nport/ping")" = "$body" ] || { echo "nginx does not serve the same body" >&2; exit 1; }

rps() { wrk -t1 -c"$CONN" -d"${DUR}s" "$1" | awk '/Requests\/sec/{print $2}'; }
wrk -t1 -c"$CONN" -d1s "http://127.0.0.1:$aport/ping" >/dev/null   # warm-up
agent_rps=$(rps "http://127.0.0.1:$aport/ping")
nginx_rps=$(rps "http://127.0.0.1:$nport/ping")
busy_rss=$(awk '/VmRSS/{print $2}' "/proc/$agent/status")

echo "body bytes:            ${#body}"
echo "agent /ping req/s:     $agent_rps"
echo "nginx same body req/s: $nginx_rps (1 worker, no keep-alive)"
echo "ratio agent/nginx:     $(awk -v a="$agent_rps" -v n="$nginx_rps" 'BEGIN{printf "%.2f", a/n}')"
echo "agent idle RSS:        ${idle_rss} kB (after the runs: ${busy_rss} kB)"
