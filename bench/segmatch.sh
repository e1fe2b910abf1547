#!/usr/bin/env bash
# segmatch on a generated label pair: T a 256 x 256 x 124 segmentation
# phantom, S = T pulled back (nearest voxel) through a smooth field of at most
# 2 voxels (cached under bench/results/segmatch-data). Runs the defaults at
# OMP_NUM_THREADS 1, 4 and 16 and -TPS and -S at 16 (no -T), one warm-up and 3
# timed runs each, and writes a CSV of medians: wall seconds, peak RSS (kB), the
# seconds of each level (from time-stamped level banners), the load average
# before and after the case and the md5 of warp.img, which must agree across
# thread counts. Prints the speed-up of 16
# threads over 1 beside its target (3x) and appends one JSON line per case to
# bench/results/segmatch.jsonl.
#   bench/segmatch.sh [--quick] [--threads "1 4 16"] [--reps 3] [--defaults-only]
# --quick: 96 x 96 x 64, -i 10,10,5. --threads: the thread counts of the
# default case. --reps: timed runs per case (the warm-up is left out when 1).
# --defaults-only: no -TPS and -S cases.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
root=$bench_root
bin=${BIN:-$bench_bin}
X=256 Y=256 Z=124 iters=()
threads_list="1 4 16" reps=3 extra_cases=1
while [ $# -gt 0 ]; do
  case $1 in
    --quick) X=96 Y=96 Z=64 iters=(-i 10,10,5) ;;
    --threads) threads_list=$2; shift ;;
    --reps) reps=$2; shift ;;
    --defaults-only) extra_cases=0 ;;
    *) echo "usage: bench/segmatch.sh [--quick] [--threads \"1 4 16\"] [--reps N] [--defaults-only]" >&2
       exit 2 ;;
  esac
  shift
done
[[ $reps =~ ^[1-9][0-9]*$ ]] || { echo "segmatch bench: --reps wants a positive count" >&2; exit 2; }
for tool in "$bin/phantom" "$bin/segmatch"; do
  [ -x "$tool" ] || { echo "segmatch bench: $tool is not built"; exit 1; }
done

results="$root/bench/results"
data="$results/segmatch-data/${X}x${Y}x${Z}"
mkdir -p "$data"
if [ ! -f "$data/S.raw" ]; then
  "$bin/phantom" seg "$data/T.raw" $X $Y $Z --seed 1 >/dev/null
  "$bin/phantom" field "$data/F.raw" $X $Y $Z --max 2 --seed 2 >/dev/null
  "$bin/phantom" warp "$data/T.raw" "$data/F.raw" "$data/S.raw" $X $Y $Z --labels >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
csv="$results/segmatch-${X}x${Y}x${Z}.csv"
echo "case,threads,wall_s,peak_rss_kb,level1_s,level2_s,level3_s,load_before,load_after,warp_md5" >"$csv"
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)

# One run: prints "wall rss l1 l2 l3 md5".
run_once() {
  local threads=$1; shift
  rm -rf "$work/out" && mkdir "$work/out"
  (cd "$work" && TARVEX_SEED=1 OMP_NUM_THREADS=$threads \
    /usr/bin/time -v -o "$work/time" "$bin/segmatch" "$data/T.raw" "$data/S.raw" warp.img \
    -X $X,$Y,$Z "${iters[@]}" -D out/ "$@" |
    while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$work/log")
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  local levels
  levels=$(awk '/Processing [0-9] Level/ {start[++n]=$1} /Deformation step on scale/ {end[++m]=$1}
                END {for(i=1;i<=3;i++) printf "%.2f ", end[i]-start[i]}' "$work/log")
  echo "$wall $rss $levels$(md5sum "$work/out/warp.img" | cut -d' ' -f1)"
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

bench_case() {
  local name=$1 threads=$2; shift 2
  local before after steal
  before=$(bench_load)
  steal=$(bench_steal)
  [ "$reps" -gt 1 ] && run_once "$threads" "$@" >/dev/null  # warm-up
  local runs=() rep
  for ((rep = 0; rep < reps; ++rep)); do runs+=("$(run_once "$threads" "$@")"); done
  after=$(bench_load)
  steal=$(($(bench_steal) - steal))
  local col out=()
  for col in 1 2 3 4 5; do
    out+=("$(printf '%s\n' "${runs[@]}" | awk -v c=$col '{print $c}' | median)")
  done
  local md5
  md5=$(printf '%s\n' "${runs[@]}" | awk '{print $6}' | sort -u | tr '\n' ' ')
  echo "$name,$threads,${out[0]},${out[1]},${out[2]},${out[3]},${out[4]},$before,$after,$md5" |
    tee -a "$csv"
  printf '{"program":"segmatch","commit":"%s","size":"%sx%sx%s","case":"%s","threads":%s,' \
    "$commit" "$X" "$Y" "$Z" "$name" "$threads" >>"$root/bench/results/segmatch.jsonl"
  printf '"wall_seconds":%s,"peak_rss_kb":%s,"level_seconds":[%s,%s,%s],' \
    "${out[0]}" "${out[1]}" "${out[2]}" "${out[3]}" "${out[4]}" >>"$root/bench/results/segmatch.jsonl"
  printf '"load_before":%s,"load_after":%s,"steal_cpu_seconds":%s,"warp_md5":"%s","date":"%s"}\n' \
    "$before" "$after" "$steal" \
    "${md5% }" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$root/bench/results/segmatch.jsonl"
}

for threads in $threads_list; do bench_case default "$threads"; done
if [ "$extra_cases" -eq 1 ]; then
  bench_case tps 16 -TPS
  bench_case soft 16 -S
fi

defaults=$(awk -F, '$1=="default" {print $10}' "$csv" | sort -u | wc -l)
awk -F, '$1=="default" && $2==1 {one=$3} $1=="default" && $2==16 {many=$3}
  END {if (many > 0 && one > 0) printf "segmatch bench: 16 threads %.2fx as fast as 1 (target 3x: %s)\n",
       one / many, (one / many >= 3) ? "met" : "not met"}' "$csv"
if [ "$defaults" -ne 1 ]; then echo "segmatch bench: warp.img differs across thread counts"; exit 1; fi
echo "segmatch bench: $csv"
