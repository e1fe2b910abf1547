#!/usr/bin/env bash
# kelv2single on a full-size brain phantom (256 x 256 x 160, 1 mm voxels, brain
# semi-axes 60/75/55 mm in x/y/z, CSF, skull and scalp shells, noise sigma 3):
# once with -m -s -o and once more with -e. Prints wall time, peak RSS, the
# Dice overlap of the mask with the true brain and wall time / 1500 per step.
# Needs build/bin/phantom and build/bin/kelv2single; PHANTOM / KELV2SINGLE override.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
phantom=${PHANTOM:-$root/build/bin/phantom}
kelv=${KELV2SINGLE:-$root/build/bin/kelv2single}
source "$(dirname "$0")/bench.sh"
bench_require kelv2single "$phantom" "$kelv"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The phantom takes rows (y), columns (x), planes (z).
"$phantom" brain "$work/head" 256 256 160 --semi 75 60 55 --format analyze >/dev/null

# Dice of the short mask against the byte truth (both Analyze .img, machine order).
dice() {
  python3 - "$1" "$2" <<'PY'
import array, sys
mask = array.array('h'); truth = array.array('B')
with open(sys.argv[1], 'rb') as f: mask.frombytes(f.read())
with open(sys.argv[2], 'rb') as f: truth.frombytes(f.read())
both = sum(1 for m, t in zip(mask, truth) if m and t)
print('%.4f' % (2.0 * both / (sum(1 for m in mask if m) + sum(1 for t in truth if t))))
PY
}

run() {
  local label=$1; shift
  local out="$work/$label"
  local status=0
  env -u VQXOUTPUTTYPE /usr/bin/time -v "$kelv" "$work/head/head" "$out" "$work/head/support" \
      "$work/head/prior" "$@" >"$out.log" 2>"$out.time" || status=$?
  if [ $status -ne 0 ]; then
    echo "kelv2single $*: FAILED (status $status)"; tail -n 20 "$out.time"
    return 1
  fi
  local wall rss seconds
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out.time")
  seconds=$(awk -F: '{s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s}' <<<"$wall")
  printf 'kelv2single %s: wall %s, peak RSS %s kB, Dice %s, %.2f ms per step\n' "$*" "$wall" "$rss" \
    "$(dice "${out}_mask.img" "$work/head/brain.img")" "$(awk -v s="$seconds" 'BEGIN {print s / 1500 * 1000}')"
}

echo "kelv2single 256x256x160 brain phantom"
run plain -m -s -o
run mesh -m -s -o -e
