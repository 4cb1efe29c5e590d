# Picks a small corpus from the control file of a libFuzzer merge whose first
# folder holds the kept corpus (-merge=1 -merge_control_file=FILE KEPT NEW):
# the kept inputs stay, then inputs are added greedily, each the one with the
# most code edges not yet reached, until `max` inputs or nothing new. The
# merge lists for each input only the edges no input before it reached (kept
# inputs first, then by size), so the gains are lower bounds. Prints the
# added paths.
#   awk -v max=40 -f fuzz/pick_corpus.awk CONTROL_FILE
NR == 1 { n = $1; next }
NR == 2 { first = $1; next }
NR <= n + 2 { path[NR - 3] = $0; next }
$1 == "COV" {
  i = $2
  cnt[i] = NF - 2
  for (k = 3; k <= NF; k++) cov[i, k - 3] = $k
}
END {
  for (i = 0; i < n; i++) {
    if (i >= first) continue
    chosen[i] = 1; total++
    for (k = 0; k < cnt[i]; k++) have[cov[i, k]] = 1
  }
  while (total < max) {
    best = -1; gain = 0
    for (i = 0; i < n; i++) {
      if (i in chosen) continue
      g = 0
      for (k = 0; k < cnt[i]; k++) if (!(cov[i, k] in have)) g++
      if (g > gain) { gain = g; best = i }
    }
    if (best < 0) break
    chosen[best] = 1; total++
    for (k = 0; k < cnt[best]; k++) have[cov[best, k]] = 1
    print path[best]
  }
}
