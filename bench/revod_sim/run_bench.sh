#!/bin/bash
# revod-sim file throughput on loopback: curl uploads a large file to the
# simulator (a restore upload and a media upload, multipart) and downloads it
# again (whole and as one large range), against nginx in the same run taking
# the same file by PUT and serving it by GET. Reports MiB/s, the ratios
# simulator/nginx, and the simulator's peak resident memory.
#   bench/revod_sim/run_bench.sh [MEGABYTES=1024] [ROUNDS=3] [path/to/revod-sim]
# Builds revod-sim with release flags in build/release when no path is given.
# BENCH_DIR (default /tmp) holds the file and both servers' copies; with
# /dev/shm the disk drops out and the figures are the servers' own.
set -euo pipefail
cd "$(dirname "$0")/../.."
MB=${1:-1024}
ROUNDS=${2:-3}
SIM=${3:-}
if [ -z "$SIM" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target revod-sim >/dev/null
  SIM=build/release/sim/revod_sim/revod-sim
fi
work=$(mktemp -d -p "${BENCH_DIR:-/tmp}")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

head -c $((MB << 20)) /dev/urandom >"$work/payload.bin"
bytes=$(stat -c %s "$work/payload.bin")

sport=$((20000 + RANDOM % 20000))
"$SIM" --listen 127.0.0.1 --port "$sport" --ws-port 0 --db "$work/sim/bbeatdb" --no-token-check \
  >"$work/sim.out" 2>&1 &
pids+=($!)
sim=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$sport/" >/dev/null && break; sleep 0.05; done
S="http://127.0.0.1:$sport"
curl -sf "$S/transfer_mode?t=x" >/dev/null
gql() { curl -sf -H 'Content-Type: application/json' --data "{\"query\": \"$1\"}" "$S/"; }

nport=$((20000 + RANDOM % 20000))
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/nginx/www"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/www;
    location / { dav_methods PUT; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
N="http://127.0.0.1:$nport"
for _ in $(seq 100); do curl -s -o /dev/null "$N/" && break; sleep 0.05; done

# Seconds of one curl run (its own timer, transfer included, start-up not).
t() { curl -sf -o "$1" -w '%{time_total}' "${@:2}"; }
best() { sort -g | head -1; }
mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN{printf "%.0f", b / 1048576 / s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b / a}'; }  # of speeds, from times a (sim), b (nginx)

up_restore=() up_media=() put=() get_sim=() get_ngx=() range_sim=() range_ngx=()
half=$((bytes / 2))
for _ in $(seq "$ROUNDS"); do
  gql 'mutation { startRestore }' >/dev/null
  up_restore+=("$(t "$work/answer.json" -H 'Expect:' -F "restore_file=@$work/payload.bin;filename=$(printf MQ==).mp4;type=video/mp4" "$S/restore_upload")")
  up_media+=("$(t "$work/answer.json" -H 'Expect:' -F media_length=1 -F "media_file=@$work/payload.bin;filename=clip.mp4;type=video/mp4" "$S/upload_media")")
  mid=$(sed 's/.*"media_id": *"\([^"]*\)".*/\1/' "$work/answer.json")
  put+=("$(t /dev/null -H 'Expect:' -T "$work/payload.bin" "$N/payload.bin")")
  get_sim+=("$(t /dev/null "$S/mediafile?media_id=$mid")")
  get_ngx+=("$(t /dev/null "$N/payload.bin")")
  range_sim+=("$(t /dev/null -r "$half-" "$S/mediafile?media_id=$mid")")
  range_ngx+=("$(t /dev/null -r "$half-" "$N/payload.bin")")
  # Both hold what they were sent, and the simulator serves it back unchanged.
  curl -sf "$S/mediafile?media_id=$mid" | cmp -s - "$work/payload.bin" || { echo "simulator: other bytes" >&2; exit 1; }
  cmp -s "$work/nginx/www/payload.bin" "$work/payload.bin" || { echo "nginx stored other bytes" >&2; exit 1; }
  curl -sf -H 'Content-Type: application/json' \
    --data "{\"query\": \"mutation(\$id:ID!){ deleteMedia(id:\$id) }\", \"variables\": {\"id\": \"$mid\"}}" "$S/" >/dev/null
done
hwm=$(awk '/VmHWM/{print $2}' "/proc/$sim/status")

b() { printf '%s\n' "$@" | best; }
ur=$(b "${up_restore[@]}") um=$(b "${up_media[@]}") pu=$(b "${put[@]}")
gs=$(b "${get_sim[@]}") gn=$(b "${get_ngx[@]}") rs=$(b "${range_sim[@]}") rn=$(b "${range_ngx[@]}")
echo "file: $MB MiB, best of $ROUNDS rounds, curl on loopback"
echo "upload  revod-sim /restore_upload: $(mbps "$ur") MiB/s   /upload_media: $(mbps "$um") MiB/s"
echo "upload  nginx PUT (same file):     $(mbps "$pu") MiB/s   ratio sim/nginx: $(ratio "$ur" "$pu") (restore), $(ratio "$um" "$pu") (media)"
echo "GET     revod-sim /mediafile:      $(mbps "$gs") MiB/s   nginx: $(mbps "$gn") MiB/s   ratio: $(ratio "$gs" "$gn")"
echo "GET     Range bytes=$half- (half): revod-sim $(awk -v b="$bytes" -v s="$rs" 'BEGIN{printf "%.0f", b/2/1048576/s}') MiB/s   nginx $(awk -v b="$bytes" -v s="$rn" 'BEGIN{printf "%.0f", b/2/1048576/s}') MiB/s   ratio: $(ratio "$rs" "$rn")"
echo "revod-sim peak resident memory: $((hwm / 1024)) MiB"
