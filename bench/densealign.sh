#!/usr/bin/env bash
# densealign on a full-size head phantom (256 x 256 x 160, 1 mm voxels) and its
# warp by a smooth field of at most 4 mm, default schedule 15x10x5: quiet (-d 0)
# and verbose (-d 1) runs with 1 and 8 toolkit threads. Prints wall time, peak
# RSS and the MSE the program prints (verbose runs only).
# Needs build/bin/phantom and build/bin/densealign; PHANTOM / DENSEALIGN override.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
phantom=${PHANTOM:-$root/build/bin/phantom}
densealign=${DENSEALIGN:-$root/build/bin/densealign}
source "$(dirname "$0")/bench.sh"
bench_require densealign "$phantom" "$densealign"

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

run() {
  local verbosity=$1 threads=$2
  local dir="$work/run-d$verbosity-t$threads"
  mkdir -p "$dir"
  local status=0
  (cd "$dir" && ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=$threads /usr/bin/time -v "$densealign" \
      -f "$work/pair/template.mhd" -m "$work/pair/subject.mhd" -w "$work/pair/template_seg.mhd" \
      -u probw.mha -o out.mha -d "$verbosity" >out.log 2>time.log) || status=$?
  if [ $status -ne 0 ]; then
    echo "-d $verbosity, $threads threads: FAILED (status $status)"; tail -n 20 "$dir/out.log"
    return 1
  fi
  local wall rss mse
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$dir/time.log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.log")
  mse=$(sed -n 's/^MSE fixed image vs. warped moving image: //p' "$dir/out.log")
  printf -- '-d %s, %s threads: wall %s, peak RSS %s kB, MSE %s\n' \
    "$verbosity" "$threads" "$wall" "$rss" "${mse:-(not printed at -d 0)}"
}

echo "densealign 256x256x160, schedule 15x10x5"
for threads in 1 8; do
  run 0 "$threads"
  run 1 "$threads"
done
