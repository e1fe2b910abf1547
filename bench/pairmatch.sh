#!/usr/bin/env bash
# pairmatch on a full-size head phantom (256 x 256 x 124, Rician noise) and its
# warp by a smooth field of at most 4 voxels, with the default engine schedule
# (iter_S 50,50,50) and TARVEX_SEED fixed, at 1 and 16 OpenMP threads.
# Per run: wall time of every level (from time-stamped level banners) and in
# total, peak RSS, the load average before and after, the CPU seconds the
# hypervisor gave to other guests meanwhile, and regquality's figures;
# all runs must write the same bytes. Prints a table and appends one JSON line
# per run to bench/results/pairmatch.jsonl.
#   bench/pairmatch.sh [--quick] [--reps N] [--threads "1 16"]
# --quick: 96 x 96 x 64 with iter_S 10,10,5 (a few minutes).
# Needs build/bin/phantom, pairmatch and regquality.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
size=(256 256 124)
iterations=50,50,50
reps=1
threads_list="1 16"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) size=(96 96 64); iterations=10,10,5 ;;
    --reps) reps=$2; shift ;;
    --threads) threads_list=$2; shift ;;
    *) echo "usage: bench/pairmatch.sh [--quick] [--reps N] [--threads \"1 16\"]" >&2; exit 2 ;;
  esac
  shift
done
source "$(dirname "$0")/bench.sh"
bench_require pairmatch "$bin/phantom" "$bin/pairmatch" "$bin/regquality"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
R=${size[0]} C=${size[1]} P=${size[2]}
"$bin/phantom" pair "$work/pair" "$R" "$C" "$P" --max 4 --noise rician --sigma 4 --seed 1 >/dev/null
sed -e "s/^iter_S = .*/iter_S = $iterations/" -e "s/^Image_X_Size = .*/Image_X_Size = $R/" \
    -e "s/^Image_Y_Size = .*/Image_Y_Size = $C/" -e "s/^Image_Z_Size = .*/Image_Z_Size = $P/" \
    "$root/registration/engine/pairmatch_defaults.txt" >"$work/params.txt"

results=$root/bench/results
mkdir -p "$results"
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
reference=""
rows=()

run() {
  local threads=$1 rep=$2
  local dir="$work/run-t$threads-r$rep"
  mkdir -p "$dir/out"
  local status=0 load_before load_after steal
  load_before=$(bench_load)
  steal=$(bench_steal)
  # Every console line gets the wall-clock time it was printed at.
  (cd "$dir" && TARVEX_SEED=1 OMP_NUM_THREADS=$threads /usr/bin/time -v -o time.txt \
      stdbuf -oL "$bin/pairmatch" "$work/pair/template.img" "$work/pair/subject.img" warp.img \
      "$work/params.txt" -D out/ 2>err.txt |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >log.txt) ||
    status=$?
  if [ $status -ne 0 ]; then
    echo "$threads threads, rep $rep: FAILED (status $status)"; tail -n 20 "$dir/err.txt"
    return 1
  fi
  load_after=$(bench_load)
  steal=$(($(bench_steal) - steal))
  # Level k runs from its banner to the next banner (or the elapsed-time line).
  local levels
  levels=$(awk '/Processing [0-9] Level/ {t[++n] = $1} /Work took/ {t[++n] = $1}
                END {for (i = 1; i < n; ++i) printf "%.1f ", t[i + 1] - t[i]}' "$dir/log.txt")
  local total rss
  total=$(awk '/Processing 1 Level/ {s = $1} /Work took/ {printf "%.1f", $1 - s}' "$dir/log.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
  local quality
  quality=$("$bin/regquality" "$work/pair/template.img" "$work/pair/subject.img" "$dir/out/warp.img" \
      "$dir/out/warp_inverse.img" "$R" "$C" "$P" --known "$work/pair/field.img")
  q() { awk -v k="$1" '$1 == k {print $2}' <<<"$quality"; }
  local same=true
  if [ -z "$reference" ]; then
    reference=$dir/out
  else
    for f in "$reference"/*; do
      cmp -s "$f" "$dir/out/$(basename "$f")" || { same=false; echo "  differs: $(basename "$f")"; }
    done
    [ "$(ls "$reference" | wc -l)" = "$(ls "$dir/out" | wc -l)" ] || same=false
  fi
  read -r l1 l2 l3 <<<"$levels"
  rows+=("$(printf '%7s %4s %8s %8s %8s %8s %9s %6.3f>%6.3f %6.1f>%6.1f %7.4f %7.3f %7.4f %5.3f>%5.3f %5s %5.1f>%5.1f %7s' \
    "$threads" "$rep" "$l1" "$l2" "$l3" "$total" "$((rss / 1024))" \
    "$(q ncc_before)" "$(q ncc_after)" "$(q mse_before)" "$(q mse_after)" \
    "$(q detj_positive_share)" "$(q detj_min)" "$(q inverse_consistency)" \
    "$(q endpoint_error_before)" "$(q endpoint_error)" "$same" "$load_before" "$load_after" "$steal")")
  jq -cn --arg commit "$commit" --arg size "${R}x${C}x${P}" --arg iter "$iterations" \
    --argjson threads "$threads" --argjson rep "$rep" --argjson l1 "$l1" --argjson l2 "$l2" \
    --argjson l3 "$l3" --argjson total "$total" --argjson rss_kb "$rss" \
    --argjson ncc_before "$(q ncc_before)" --argjson ncc_after "$(q ncc_after)" \
    --argjson mse_before "$(q mse_before)" --argjson mse_after "$(q mse_after)" \
    --argjson detj_positive_share "$(q detj_positive_share)" --argjson detj_min "$(q detj_min)" \
    --argjson inverse_consistency "$(q inverse_consistency)" \
    --argjson endpoint_error_before "$(q endpoint_error_before)" \
    --argjson endpoint_error "$(q endpoint_error)" --argjson identical "$same" \
    --argjson load_before "$load_before" --argjson load_after "$load_after" \
    --argjson steal "$steal" \
    '{program: "pairmatch", commit: $commit, size: $size, iter_S: $iter, threads: $threads,
      rep: $rep, level_seconds: [$l1, $l2, $l3], total_seconds: $total, peak_rss_kb: $rss_kb,
      ncc_before: $ncc_before, ncc_after: $ncc_after, mse_before: $mse_before,
      mse_after: $mse_after, detj_positive_share: $detj_positive_share, detj_min: $detj_min,
      inverse_consistency: $inverse_consistency, endpoint_error_before: $endpoint_error_before,
      endpoint_error: $endpoint_error, identical_to_first_run: $identical,
      load_before: $load_before, load_after: $load_after, steal_cpu_seconds: $steal,
      date: (now | todate)}' >>"$results/pairmatch.jsonl"
}

echo "pairmatch ${R}x${C}x${P}, iter_S $iterations, TARVEX_SEED=1"
for threads in $threads_list; do
  for rep in $(seq 1 "$reps"); do run "$threads" "$rep"; done
done
printf '%7s %4s %8s %8s %8s %8s %9s %13s %13s %7s %7s %7s %11s %5s %s %s\n' threads rep \
  "level1 s" "level2 s" "level3 s" "total s" "RSS MiB" "NCC bef>aft" "MSE bef>aft" \
  "detJ>0" "detJmin" "|f o b|" "EPE bef>aft" "same" "load bef>aft" "steal s"
for row in "${rows[@]}"; do echo "$row"; done
echo "appended to bench/results/pairmatch.jsonl"
