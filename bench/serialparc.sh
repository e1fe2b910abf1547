#!/usr/bin/env bash
# serialparc on 3 time points of a 128 x 128 x 64 head phantom (each the
# subject warped by its own smooth field of at most 2 voxels), Iteration 2,
# engine iterations ITERS (default 10,10,5), with the suite's makeaheader and
# vakreg on PATH. Reports the total wall time and peak RSS, the time in the
# seven registrations (the "Work took" lines), in the outside commands (timed
# by wrappers on PATH) and in the rest: the inverse estimations, the template
# warps and the file traffic.
# Needs build/bin/{phantom,serialparc,makeaheader,vakreg}.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
source "$(dirname "$0")/bench.sh"
bench_require serialparc "$bin/phantom" "$bin/serialparc" "$bin/makeaheader" "$bin/vakreg"
iters=${ITERS:-10,10,5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
size="128 128 64"
"$bin/phantom" head atlas.img $size --noise rician --sigma 4 --seed 1 >/dev/null
"$bin/phantom" seg atlas_label.img $size --seed 1 >/dev/null
"$bin/phantom" field subject_field.img $size --max 3 --seed 2 >/dev/null
"$bin/phantom" warp atlas.img subject_field.img subject.img $size >/dev/null
for k in 1 2 3; do
  "$bin/phantom" field f$k.img $size --max 2 --seed $((10 + k)) >/dev/null
  "$bin/phantom" warp subject.img f$k.img tp$k.img $size >/dev/null
done

sed -e 's/^Image_X_Size = .*/Image_X_Size = 128/' -e 's/^Image_Y_Size = .*/Image_Y_Size = 128/' \
    -e 's/^Image_Z_Size = .*/Image_Z_Size = 64/' -e "s/^iter_S = .*/iter_S = $iters/" \
    "$root/registration/engine/pairmatch_defaults.txt" >engine.txt
cat >long.txt <<PARAMS
SubjectNum = 3
PairwiseRegParmFile = engine.txt
LongitunialRegParmFile = engine.txt
Image_X_Size = 128
Image_Y_Size = 128
Image_Z_Size = 64
IntensityImage_S = tp1.img,tp2.img,tp3.img
SegmentedImage_S = s1.img,s2.img,s3.img
AtlasCbqFileName = atlas.img
AtlasLabelFileName = atlas_label.img
ImplicitTemplateFileName = implicit.img
OutputImage_S = lab1.img,lab2.img,lab3.img
Iteration = 2
PARAMS
mkdir -p out wrap

# Wrappers that add each command's wall seconds to commands.log.
for tool in makeaheader vakreg; do
  cat >"wrap/$tool" <<WRAP
#!/usr/bin/env bash
start=\$(date +%s.%N)
status=0
"$bin/$tool" "\$@" || status=\$?
echo "\$(date +%s.%N) - \$start" | bc >>"$work/commands.log"
exit \$status
WRAP
  chmod +x "wrap/$tool"
done

status=0
PATH="$work/wrap:$PATH" TARVEX_SEED=1 /usr/bin/time -v "$bin/serialparc" long.txt -D out/ \
  >run.log 2>time.log || status=$?
if [ $status -ne 0 ]; then
  echo "serialparc: FAILED (status $status)"; tail -n 20 run.log time.log
  exit 1
fi
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' time.log)
seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
  for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s}' time.log)
rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.log)
registrations=$(awk '/^Work took/ {s += $3 * 60; n++} END {printf "%.1f s in %d runs", s, n}' run.log)
registration_s=$(awk '/^Work took/ {s += $3 * 60} END {print s}' run.log)
commands_s=$(awk '{s += $1} END {printf "%.1f", s}' commands.log)
rest_s=$(echo "$seconds - $registration_s - $commands_s" | bc)
echo "serialparc 3 x 128x128x64, Iteration 2, iter_S $iters"
echo "total: wall $wall, peak RSS $rss kB"
echo "registrations: $registrations"
echo "outside commands: $commands_s s"
echo "inverse estimations, template warps and files (the rest): $rest_s s"
