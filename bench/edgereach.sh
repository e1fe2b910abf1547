#!/usr/bin/env bash
# edgereach on the segmented head phantom (256 x 256 x 160, 1 mm) and on balls
# of radius 0.4 n centred in n^3 with one source at the centre (n = 128, 256);
# foldpoints on the phantom's distance map. Prints wall time, the tool's own
# seconds line, peak RSS and the load average before and after each run, the
# target of the 256^3 ball (5 s wall) and whether its distances are the bytes
# recorded for it; appends one JSON line per run to
# bench/results/edgereach.jsonl.
#
# EDGEREACH_BEFORE=/path/to/edgereach compares another build with this one on
# the 256^3 ball in the same run: EDGEREACH_ROUNDS (default 5) rounds, each
# running the two one after the other, so that both see the same load; prints
# the mean and smallest wall seconds of each, the ratio of the means and the
# load, checks that both write the same bytes, and appends one JSON line.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
bench_require edgereach "$bench_bin/edgereach" "$bench_bin/foldpoints" "$bench_bin/phantom" \
  "$bench_bin/edgereach_benchdata"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$bench_root/bench/results
mkdir -p "$results"
commit=$(git -C "$bench_root" rev-parse --short HEAD 2>/dev/null || echo unknown)
# md5 of edge.raw.Geodist.img of the 256^3 ball, as the first version of the
# march wrote it.
ball256_md5=f03cf55203d050601e1eb5ddabc0feb4


# Runs one program: LABEL OUTPUT TARGET program args... (OUTPUT: the file
# whose md5 is recorded, TARGET: wall seconds to meet, or "-").
bench_tool() {
  local label=$1 output=$2 target=$3; shift 3
  local log before after
  log=$(mktemp)
  before=$(bench_load)
  /usr/bin/time -f '%e %M' -o "$log" "$@" >"$log.out" 2>"$log.err" ||
    { echo "$label: FAILED"; tail -n 20 "$log.err"; return 1; }
  after=$(bench_load)
  local wall rss tool md5
  read -r wall rss <"$log"
  tool=$(awk '/ seconds$/ {print $1}' "$log.out" | tail -n 1)
  md5=$(md5sum <"$output" | cut -d' ' -f1)
  printf '%s: wall %s s, tool %s s, peak RSS %s kB, load %s -> %s' "$label" "$wall" "${tool:--}" \
    "$rss" "$before" "$after"
  [ "$target" = - ] || printf ', target %s s (%s)' "$target" \
    "$(awk -v w="$wall" -v t="$target" 'BEGIN {print (w <= t) ? "met" : "not met"}')"
  printf '\n'
  printf '{"program":"%s","commit":"%s","case":"%s","wall_seconds":%s,"tool_seconds":%s,' \
    "$(basename "$1")" "$commit" "$label" "$wall" "${tool:-null}" >>"$results/edgereach.jsonl"
  printf '"peak_rss_kb":%s,"load_before":%s,"load_after":%s,"target_seconds":%s,"output_md5":"%s","date":"%s"}\n' \
    "$rss" "$before" "$after" "$([ "$target" = - ] && echo null || echo "$target")" "$md5" \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$results/edgereach.jsonl"
  rm -f "$log" "$log.out" "$log.err"
}

mkdir -p "$work/head"
"$bench_bin/phantom" seg "$work/seg.raw" 256 256 160 >/dev/null
"$bench_bin/edgereach_benchdata" phantom "$work/seg.raw" 256 256 160 "$work/head"
bench_tool "edgereach head 256x256x160" "$work/head/edge.raw.Geodist.img" - \
  "$bench_bin/edgereach" "$work/head/mask.img" "$work/head/edge.raw"
bench_tool "foldpoints head 256x256x160" "$work/head/edge.raw.Geodist.img.sulci.ima" - \
  "$bench_bin/foldpoints" "$work/head/edge.raw.Geodist.img" "$work/head/mask.img"

for n in 128 256; do
  mkdir -p "$work/ball$n"
  "$bench_bin/edgereach_benchdata" ball "$n" "$work/ball$n"
  target=-
  [ "$n" = 256 ] && target=5
  bench_tool "edgereach ball ${n}^3" "$work/ball$n/edge.raw.Geodist.img" "$target" \
    "$bench_bin/edgereach" "$work/ball$n/mask.img" "$work/ball$n/edge.raw"
done
if [ "$(md5sum <"$work/ball256/edge.raw.Geodist.img" | cut -d' ' -f1)" = "$ball256_md5" ]; then
  echo "ball 256^3: the recorded distances, byte for byte"
else
  echo "ball 256^3: distances DIFFER from the recorded ones"
  exit 1
fi

if [ -n "${EDGEREACH_BEFORE:-}" ]; then
  rounds=${EDGEREACH_ROUNDS:-5}
  ball=$work/ball256
  before_load=$(bench_load)
  before_steal=$(bench_steal)
  times=$work/times
  for ((r = 1; r <= rounds; r++)); do
    for which in before after; do
      program=$bench_bin/edgereach
      [ "$which" = before ] && program=$EDGEREACH_BEFORE
      /usr/bin/time -f "$which %e" -a -o "$times" "$program" "$ball/mask.img" "$ball/edge.raw" >/dev/null
      md5=$(md5sum <"$ball/edge.raw.Geodist.img" | cut -d' ' -f1)
      [ "$md5" = "$ball256_md5" ] || { echo "ball 256^3 ($which): distances DIFFER"; exit 1; }
    done
  done
  after_load=$(bench_load)
  steal=$(($(bench_steal) - before_steal))
  read -r mean_before min_before mean_after min_after ratio < <(awk '
    { n[$1]++; sum[$1] += $2; if (!($1 in low) || $2 < low[$1]) low[$1] = $2 }
    END { b = sum["before"] / n["before"]; a = sum["after"] / n["after"];
          printf "%.2f %.2f %.2f %.2f %.3f\n", b, low["before"], a, low["after"], a / b }' "$times")
  printf 'ball 256^3, %d rounds: before mean %s s (min %s), after mean %s s (min %s), after/before %s, load %s -> %s, steal %s s\n' \
    "$rounds" "$mean_before" "$min_before" "$mean_after" "$min_after" "$ratio" "$before_load" "$after_load" "$steal"
  printf '{"program":"edgereach","commit":"%s","case":"edgereach ball 256^3 before/after","rounds":%d,"before":"%s","before_mean_wall":%s,"before_min_wall":%s,"after_mean_wall":%s,"after_min_wall":%s,"ratio":%s,"load_before":%s,"load_after":%s,"steal_seconds":%s,"date":"%s"}\n' \
    "$commit" "$rounds" "$EDGEREACH_BEFORE" "$mean_before" "$min_before" "$mean_after" "$min_after" "$ratio" \
    "$before_load" "$after_load" "$steal" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$results/edgereach.jsonl"
fi
echo "appended to bench/results/edgereach.jsonl"
