#!/usr/bin/env bash
# densealign on a full-size head phantom (256 x 256 x 160, 1 mm voxels) and its
# warp by a smooth field of at most 4 mm, default schedule 15x10x5.
#
# Speed against the toolkit: densealign (-d 0) and densealign_baseline (the
# toolkit's multi-resolution diffeomorphic demons registration alone, same pair
# and settings) run back to back, REPS times each, with THREADS toolkit threads
# (default 16). Target: densealign's median wall time at most 1.2x the
# baseline's. One verbose run (-d 1) follows (target: at most 2x the quiet one).
# With SCALING=1 the quiet run is also timed at 1 and 8 threads (target: 8
# threads at least 4x faster than 1).
#
# Prints wall times, peak RSS, the load average before and after, and appends
# one JSON line to bench/results/densealign.jsonl.
# Needs build/bin/phantom, densealign and densealign_baseline; PHANTOM,
# DENSEALIGN and BASELINE override them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
phantom=${PHANTOM:-$root/build/bin/phantom}
densealign=${DENSEALIGN:-$root/build/bin/densealign}
baseline=${BASELINE:-$root/build/bin/densealign_baseline}
threads=${THREADS:-16}
reps=${REPS:-3}
source "$(dirname "$0")/bench.sh"
bench_require densealign "$phantom" "$densealign" "$baseline"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$phantom" pair "$work/pair" 256 256 160 --max 4 --seed 17 >/dev/null

# phantom writes raw bytes, plane by plane, row by row, column fastest.
header() {
  cat >"$1.mhd" <<HDR
ObjectType = Image
NDims = 3
BinaryData = True
BinaryDataByteOrderMSB = False
CompressedData = False
TransformMatrix = 1 0 0 0 1 0 0 0 1
Offset = 0 0 0
ElementSpacing = 1 1 1
DimSize = 256 256 160
ElementType = MET_UCHAR
ElementDataFile = $(basename "$1").img
HDR
}
for name in template subject template_seg; do header "$work/pair/$name"; done

load() { cut -d' ' -f1-3 /proc/loadavg; }

# timed LABEL THREADS DIR command...: runs in DIR, sets $wall (s) and $rss (kB).
timed() {
  local label=$1 count=$2 dir=$3; shift 3
  mkdir -p "$dir"
  if ! (cd "$dir" && ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=$count \
        /usr/bin/time -f '%e %M' -o time.log "$@" >out.log 2>err.log); then
    echo "$label: FAILED"; tail -n 20 "$dir/out.log" "$dir/err.log"; exit 1
  fi
  read -r wall rss <"$dir/time.log"
  printf '%-34s wall %7.2f s, peak RSS %7d kB\n' "$label" "$wall" "$rss"
}

quiet() {
  timed "densealign -d 0, $1 threads" "$1" "$2" "$densealign" -f "$work/pair/template.mhd" \
    -m "$work/pair/subject.mhd" -w "$work/pair/template_seg.mhd" -u probw.mha -o out.mha -d 0
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "densealign 256x256x160, schedule 15x10x5, $threads threads, $reps runs each"
load_before=$(load)
echo "load average before: $load_before"
base_times=() quiet_times=()
for rep in $(seq 1 "$reps"); do
  timed "baseline (toolkit alone), $threads threads" "$threads" "$work/base$rep" \
    "$baseline" "$work/pair/template.mhd" "$work/pair/subject.mhd" 15x10x5
  base_times+=("$wall")
  quiet "$threads" "$work/quiet$rep"
  quiet_times+=("$wall")
  quiet_rss=$rss
done
timed "densealign -d 1, $threads threads" "$threads" "$work/verbose" "$densealign" \
  -f "$work/pair/template.mhd" -m "$work/pair/subject.mhd" -w "$work/pair/template_seg.mhd" \
  -u probw.mha -o out.mha -d 1
verbose=$wall
mse=$(sed -n 's/^MSE fixed image vs. warped moving image: //p' "$work/verbose/out.log")

one=null eight=null
if [ "${SCALING:-0}" = 1 ]; then
  quiet 1 "$work/t1"; one=$wall
  quiet 8 "$work/t8"; eight=$wall
fi
load_after=$(load)

base_median=$(median "${base_times[@]}")
quiet_median=$(median "${quiet_times[@]}")
verbose_quiet_median=$quiet_median
ratio=$(awk -v a="$quiet_median" -v b="$base_median" 'BEGIN {printf "%.3f", a / b}')
verbose_ratio=$(awk -v a="$verbose" -v b="$verbose_quiet_median" 'BEGIN {printf "%.3f", a / b}')
echo "median: baseline $base_median s, densealign $quiet_median s: ratio $ratio (target <= 1.2)"
echo "verbose -d 1: $verbose s, $verbose_ratio x the quiet run (target <= 2); MSE $mse"
if [ "$one" != null ]; then
  echo "1 thread $one s, 8 threads $eight s: speed-up $(awk -v a="$one" -v b="$eight" 'BEGIN {printf "%.2f", a / b}') (target >= 4)"
fi
echo "load average after: $load_after"

results="$root/bench/results"
mkdir -p "$results"
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
jq -cn --arg commit "$commit" --argjson threads "$threads" --argjson reps "$reps" \
  --argjson baseline "$(printf '%s\n' "${base_times[@]}" | jq -s .)" \
  --argjson densealign "$(printf '%s\n' "${quiet_times[@]}" | jq -s .)" \
  --argjson ratio "$ratio" --argjson verbose "$verbose" --argjson verbose_ratio "$verbose_ratio" \
  --argjson rss_kb "$quiet_rss" --argjson mse "${mse:-null}" \
  --argjson one_thread "$one" --argjson eight_threads "$eight" \
  --arg load_before "$load_before" --arg load_after "$load_after" \
  '{program: "densealign", commit: $commit, size: "256x256x160", schedule: "15x10x5",
    threads: $threads, reps: $reps, baseline_seconds: $baseline, densealign_seconds: $densealign,
    median_ratio: $ratio, target_ratio: 1.2, verbose_seconds: $verbose,
    verbose_ratio: $verbose_ratio, peak_rss_kb: $rss_kb, mse: $mse,
    one_thread_seconds: $one_thread, eight_thread_seconds: $eight_threads,
    load_before: $load_before, load_after: $load_after, date: (now | todate)}' \
  >>"$results/densealign.jsonl"
echo "appended to bench/results/densealign.jsonl"
