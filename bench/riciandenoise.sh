#!/usr/bin/env bash
# Times riciandenoise against the core as it was before the faster filter, back
# to back in one run, on a 181 x 217 x 181 three-class phantom with Rician
# noise (sigma 10), v = 3, f = 1, bias correction off and on:
#  - the core alone on its eight threads and sequentially (slabs one after
#    another on one thread), with a checksum of every result;
#  - the module through octave-cli, each call checked against the old module's
#    output with isequal;
#  - bandredist on a 128^3 sphere with band 5.
# Beside every time it prints the one-minute load average read just before the
# run (the machine is shared). Appends one JSON line per setting to
# bench/results/riciandenoise.jsonl.
#
# The old core is built from RICIANDENOISE_BASE (default: 8d52a0e, the last
# commit before the faster filter) into /tmp/vqx-riciandenoise-base-<commit>,
# with the flags of the release build; the core bench of this tree drives both.
# SIZE (default "181 217 181") sets the extents. REPS (default 2) Octave calls of each module are made per setting, old and new
# alternating; the least time of each is compared.
# Targets: the Octave call with bias correction at least 1.6x faster than the
# old one; every result bitwise equal to the old one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQX_BUILD:-$root/build}
[ -f "$build/matlab/riciandenoise.mex" ] || "$root/scripts/setup"
cmake --build "$build" --target riciandenoise riciandenoise_corebench bandredist >/dev/null
reps=${REPS:-2}
read -r -a size <<<"${SIZE:-181 217 181}"
v=3
f=1

base_rev=$(git -C "$root" rev-parse --short "${RICIANDENOISE_BASE:-8d52a0e}")
base=/tmp/vqx-riciandenoise-base-$base_rev
if [ ! -x "$base/corebench" ] || [ ! -f "$base/riciandenoise_base.mex" ]; then
  echo "building the old core ($base_rev) in $base"
  rm -rf "$base"
  mkdir -p "$base"
  git -C "$root" archive "$base_rev" matlab | tar -x -C "$base"
  # This tree's driver, beside the old header so that it includes that one.
  cp "$root/matlab/riciandenoise_corebench.cc" "$base/matlab/"
  flags=(-O3 -DNDEBUG -fPIC -std=c++17)
  c++ "${flags[@]}" "$base/matlab/riciandenoise_corebench.cc" "$base/matlab/riciandenoise.cc" \
    -pthread -o "$base/corebench"
  c++ "${flags[@]}" -fvisibility=hidden -isystem "$(mkoctfile -p OCTINCLUDEDIR)" -shared \
    -Wl,--version-script="$base/matlab/mex.map" "$base/matlab/riciandenoise_mex.cc" \
    "$base/matlab/riciandenoise.cc" -pthread -o "$base/riciandenoise_base.mex"
fi

load() { cut -d' ' -f1 /proc/loadavg; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
json_list() { local IFS=,; echo "[$*]"; }

# core VERSION RICIAN MODE: runs one core bench; sets seconds, checksum, rss, load_before.
core() {
  local program=$build/bin/riciandenoise_corebench log out
  [ "$1" = old ] && program=$base/corebench
  log=$(mktemp)
  load_before=$(load)
  out=$(/usr/bin/time -f '%M' -o "$log" "$program" "${size[@]}" "$v" "$f" "$2" "$3")
  seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")
  checksum=$(sed -n 's/.*checksum=\([0-9a-f]*\).*/\1/p' <<<"$out")
  rss=$(( $(tail -n 1 "$log") / 1024 ))
  rm -f "$log"
}

commit=$(git -C "$root" rev-parse --short HEAD)
results=$root/bench/results
mkdir -p "$results"
echo "riciandenoise ${size[0]}x${size[1]}x${size[2]}, v = $v, f = $f; old core $base_rev, this tree $commit; $(nproc) CPUs"
for rician in 0 1; do
  echo "rician = $rician"
  declare -A t=() l=() c=() m=()
  for mode in threads sequential; do
    for version in old new; do
      core "$version" "$rician" "$mode"
      t[$version.$mode]=$seconds l[$version.$mode]=$load_before c[$version.$mode]=$checksum
      m[$version.$mode]=$rss
      printf '  core %-10s %-3s %7.2f s  (load %5s, peak RSS %5d MB, checksum %s)\n' \
        "$mode" "$version" "$seconds" "$load_before" "$rss" "$checksum"
    done
  done
  same=true
  for key in old.sequential new.threads new.sequential; do
    [ "${c[$key]}" = "${c[old.threads]}" ] || same=false
  done

  octave_out=$(octave-cli --norc --no-history --quiet --eval "
    addpath('$build/matlab'); addpath('$base');
    randn('state', 20);
    [x, y, z] = ndgrid(1:${size[0]}, 1:${size[1]}, 1:${size[2]});
    c = ([${size[*]}] + 1) / 2; a = round(0.4 * [${size[*]}]);
    r = sqrt(((x - c(1)) / a(1)).^2 + ((y - c(2)) / a(2)).^2 + ((z - c(3)) / a(3)).^2);
    clean = 50 * (r < 1) + 50 * (r < 0.75) + 50 * (r < 0.45);
    V = sqrt((clean + 10 * randn(size(clean))).^2 + (10 * randn(size(clean))).^2);
    clear x y z r clean;
    old = inf; new = inf; same = true;
    for rep = 1:$reps
      l = sscanf(fileread('/proc/loadavg'), '%f', 1); t = tic; A = riciandenoise_base(V, $v, $f, $rician); s = toc(t);
      printf('old %.3f %.2f\n', s, l(1)); old = min(old, s);
      l = sscanf(fileread('/proc/loadavg'), '%f', 1); t = tic; B = riciandenoise(V, $v, $f, $rician); s = toc(t);
      printf('new %.3f %.2f\n', s, l(1)); new = min(new, s);
      same = same && isequal(A, B);
      clear A B;
    end
    printf('same %d\n', same);" 2>/dev/null)
  octave_old=() octave_new=() octave_loads=()
  while read -r version seconds load_before; do
    case $version in
      old) octave_old+=("$seconds"); octave_loads+=("$load_before")
           printf '  octave old %7.2f s  (load %5s)\n' "$seconds" "$load_before" ;;
      new) octave_new+=("$seconds"); octave_loads+=("$load_before")
           printf '  octave new %7.2f s  (load %5s)\n' "$seconds" "$load_before" ;;
      same) [ "$seconds" = 1 ] || same=false ;;
    esac
  done <<<"$octave_out"
  best_old=$(printf '%s\n' "${octave_old[@]}" | sort -g | head -n 1)
  best_new=$(printf '%s\n' "${octave_new[@]}" | sort -g | head -n 1)

  printf '  speed-up, new over old: core eight threads %sx, core sequential %sx, octave %sx\n' \
    "$(ratio "${t[old.threads]}" "${t[new.threads]}")" \
    "$(ratio "${t[old.sequential]}" "${t[new.sequential]}")" "$(ratio "$best_old" "$best_new")"
  printf '  eight threads over sequential: old %sx, new %sx\n' \
    "$(ratio "${t[old.sequential]}" "${t[old.threads]}")" \
    "$(ratio "${t[new.sequential]}" "${t[new.threads]}")"
  echo "  every result bitwise equal to the old core's: $same"

  printf '{"program":"riciandenoise","commit":"%s","base":"%s","size":"%sx%sx%s","v":%s,"f":%s,"rician":%s,' \
    "$commit" "$base_rev" "${size[@]}" "$v" "$f" "$rician" >>"$results/riciandenoise.jsonl"
  printf '"core_threads_s":%s,"core_sequential_s":%s,"base_core_threads_s":%s,"base_core_sequential_s":%s,' \
    "${t[new.threads]}" "${t[new.sequential]}" "${t[old.threads]}" "${t[old.sequential]}" \
    >>"$results/riciandenoise.jsonl"
  printf '"core_loads":{"threads":[%s,%s],"sequential":[%s,%s]},"core_peak_rss_mb":{"threads":[%s,%s]},' \
    "${l[old.threads]}" "${l[new.threads]}" "${l[old.sequential]}" "${l[new.sequential]}" \
    "${m[old.threads]}" "${m[new.threads]}" >>"$results/riciandenoise.jsonl"
  printf '"octave_s":%s,"base_octave_s":%s,"octave_loads":%s,"bitwise_equal":%s,"date":"%s"}\n' \
    "$(json_list "${octave_new[@]}")" "$(json_list "${octave_old[@]}")" \
    "$(json_list "${octave_loads[@]}")" "$same" "$(date -u +%FT%TZ)" >>"$results/riciandenoise.jsonl"
  unset t l c m
done
echo "appended to bench/results/riciandenoise.jsonl"

echo "bandredist (octave-cli), 128^3 sphere, band 5 (load $(load)):"
octave-cli --norc --no-history --quiet --eval "
  addpath('$build/matlab');
  [x, y, z] = ndgrid(1:128, 1:128, 1:128);
  phi = sqrt((x - 64.5).^2 + (y - 64.5).^2 + (z - 64.5).^2) - 40;
  out = zeros(size(phi));
  t = tic; bandredist(phi, out, 5); s = toc(t);
  printf('  wall time: %.2f s\n', s);" 2>/dev/null
