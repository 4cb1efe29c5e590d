#!/usr/bin/env bash
# Runs the benchmarks that compare against a baseline and prints each one's
# ratio lines; the full outputs go to a log folder. Short runs by default
# (a few minutes in all on a quiet machine); LONG=1 uses each benchmark's own
# defaults.
#   bench/run_all.sh [NAME...]        names: nam_rt amp amp_engine resample tuner
#                                            host api device revod_sim apply sync
# BUILD (default build/release) holds the benchmark programs; the missing
# ones are built there first (scripts/build.sh release). The scripted
# benchmarks (device, revod_sim, apply, sync) build in folders of their own.
# LOGS (default build/bench-logs) receives NAME.log per benchmark.
# Not run here: the 10-minute soak (bench/soak/run_soak.sh) and the listener's
# load test (bench/agent_api/load_test.sh), which have pass/fail outcomes,
# not ratios.
set -uo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/release}"
logs="${LOGS:-build/bench-logs}"
long="${LONG:-0}"
mkdir -p "$logs"

all=(nam_rt amp amp_engine resample tuner host api device revod_sim apply sync)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

# short_or_long SHORT LONG: the arguments for this mode.
pick() { if [ "$long" = 1 ]; then echo "$2"; else echo "$1"; fi; }
gb_time=$(pick "--benchmark_min_time=0.2" "")

target_of() {
  case "$1" in
    nam_rt) echo nam_rt_bench ;;
    amp) echo amp_bench ;;
    amp_engine) echo amp_engine_bench ;;
    resample) echo amp_resample_bench ;;
    tuner) echo amp_tuner_bench ;;
    host) echo host_bench ;;
    api) echo agent_api_serve ;;
  esac
}

# The programs the chosen benchmarks need, built in one go.
targets=()
for n in "${names[@]}"; do
  t=$(target_of "$n")
  [ -n "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -gt 0 ]; then
  if [ "$build" = build/release ]; then
    bash scripts/build.sh release "${targets[@]}" >"$logs/build.log" 2>&1 || { echo "build failed: $logs/build.log"; exit 1; }
  else
    cmake --build "$build" --target "${targets[@]}" >"$logs/build.log" 2>&1 || { echo "build failed: $logs/build.log"; exit 1; }
  fi
fi
exe() { find "$build" -name "$1" -type f -perm -u+x | head -1; }

# run NAME PATTERN COMMAND...: runs, keeps the log, prints the lines matching PATTERN.
failed=0
run() {
  local name="$1" pattern="$2"
  shift 2
  echo "== $name"
  if "$@" >"$logs/$name.log" 2>&1; then
    grep -E "$pattern" "$logs/$name.log" | sed 's/^/   /'
  else
    echo "   failed (exit $?); see $logs/$name.log"
    failed=1
  fi
}

for n in "${names[@]}"; do
  case "$n" in
    nam_rt) run nam_rt 'speed-up|real time' "$(exe nam_rt_bench)" $gb_time ;;
    amp) run amp 'BM_|ratio' "$(exe amp_bench)" $gb_time ;;
    amp_engine) run amp_engine 'BM_|ratio' "$(exe amp_engine_bench)" $gb_time ;;
    resample) run resample 'ratio|real-time' "$(exe amp_resample_bench)" $(pick "5 3" "") ;;
    tuner) run tuner 'all tones|per estimate' "$(exe amp_tuner_bench)" ;;
    host) run host 'ratio' "$(exe host_bench)" $(pick "5 32" "") ;;
    api) run api 'ratio|req/s' env DUR="$(pick 2 5)" bash scripts/bench-api.sh "$(exe agent_api_serve)" ;;
    device) run device 'ratio|^\[' bash bench/device/run_bench.sh $(pick "64 1" "") ;;
    revod_sim) run revod_sim 'ratio' bash bench/revod_sim/run_bench.sh $(pick "64 1" "") ;;
    apply) run apply 'median ratio' bash bench/apply/run_bench.sh $(pick "1 2 20" "") ;;
    sync) run sync 'RESULT|PASS|BELOW' bash bench/sync/run_bench.sh $(pick "0.2" "") ;;
    *) echo "== $n: no such benchmark (one of: ${all[*]})"; failed=1 ;;
  esac
done
exit $failed
