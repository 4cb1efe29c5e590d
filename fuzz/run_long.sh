#!/usr/bin/env bash
# Long libFuzzer runs under ASan/UBSan, one target after the other:
#   bash fuzz/run_long.sh [SECONDS] [TARGET...]      (default 300 s, every target)
# Each run starts from the kept corpus and writes what it finds to a scratch
# folder (build/fuzz/runs/<target>/new); a crash stops the script with the
# input saved as build/fuzz/runs/<target>/crash-*. Afterwards the finds that
# reach the most code the kept corpus does not (edges, not hit counts) are
# added to a copy of it, up to GV_FUZZ_KEEP inputs in all (40):
# build/fuzz/runs/<target>/merged, to look at before copying it over
# fuzz/corpus/<target>. The figures are in build/fuzz/runs/<target>/log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
shift || true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ls fuzz/corpus)
fi
# GV_FUZZ_SKIP_BUILD=1: the targets are built already (two runs side by side).
[ -n "${GV_FUZZ_SKIP_BUILD:-}" ] || bash scripts/build.sh fuzz "${targets[@]}"

for t in "${targets[@]}"; do
  bin="$(find build/fuzz/fuzz -type f -name "$t" -perm -u+x | head -n1)"
  [ -n "$bin" ] || { echo "no fuzz target $t" >&2; exit 1; }
  run="build/fuzz/runs/$t"
  rm -rf "$run"
  mkdir -p "$run/new" "$run/merged"
  echo "== $t: ${seconds} s" >&2
  (cd "$run" && nice -n 10 "$OLDPWD/$bin" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
     -artifact_prefix=./ new "$OLDPWD/fuzz/corpus/$t") >"$run/log" 2>&1 || {
    tail -n 40 "$run/log" >&2
    exit 1
  }
  grep -E '^(stat::|#[0-9]+ +DONE)' "$run/log" >&2 || true
  cp "fuzz/corpus/$t"/* "$run/merged/"
  mkdir -p "$run/all" && cp "fuzz/corpus/$t"/* "$run/all/"
  nice -n 10 "$bin" -merge=1 -use_counters=0 -max_len=8192 -merge_control_file="$run/merge.ctl" \
    "$run/all" "$run/new" >"$run/merge.log" 2>&1
  awk -v max="${GV_FUZZ_KEEP:-40}" -f fuzz/pick_corpus.awk "$run/merge.ctl" |
    while read -r p; do cp "$p" "$run/merged/"; done
  # Edges reached: the kept corpus, the picked one, everything the run found.
  for d in "fuzz/corpus/$t" "$run/merged" "$run/all"; do
    echo "$d: $(ls "$d" | wc -l) inputs, $("$bin" -runs=0 "$d" 2>&1 | grep -o 'INITED cov: [0-9]*')" >&2
  done
done
