#!/usr/bin/env bash
# edgereach on the segmented head phantom (256 x 256 x 160, 1 mm) and on balls
# of radius 0.4 n centred in n^3 with one source at the centre (n = 128, 256);
# foldpoints on the phantom's distance map. Prints wall time, the tool's own
# seconds line and peak RSS of each run.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one program, printing bench_run's line and the program's seconds line.
bench_tool() {
  local label=$1; shift
  local log
  log=$(mktemp)
  /usr/bin/time -v "$@" >"$log.out" 2>"$log" || { echo "$label: FAILED"; tail -n 20 "$log"; return 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  printf '%s: wall %s (h:mm:ss or m:ss), peak RSS %s kB' "$label" "$wall" "$rss"
  if grep -q ' seconds$' "$log.out"; then printf ', tool: %s' "$(grep ' seconds$' "$log.out" | tail -n 1)"; fi
  printf '\n'
  rm -f "$log" "$log.out"
}

mkdir -p "$work/head"
"$bench_bin/phantom" seg "$work/seg.raw" 256 256 160 >/dev/null
"$bench_bin/edgereach_benchdata" phantom "$work/seg.raw" 256 256 160 "$work/head"
bench_tool "edgereach head 256x256x160" "$bench_bin/edgereach" "$work/head/mask.img" "$work/head/edge.raw"
bench_tool "foldpoints head 256x256x160" "$bench_bin/foldpoints" "$work/head/edge.raw.Geodist.img" \
  "$work/head/mask.img"

for n in 128 256; do
  mkdir -p "$work/ball$n"
  "$bench_bin/edgereach_benchdata" ball "$n" "$work/ball$n"
  bench_tool "edgereach ball ${n}^3" "$bench_bin/edgereach" "$work/ball$n/mask.img" "$work/ball$n/edge.raw"
done
