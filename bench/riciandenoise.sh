#!/usr/bin/env bash
# Times the two Octave modules and the denoising core:
#  - riciandenoise through octave-cli on a 181 x 217 x 181 three-class phantom
#    with Rician noise (sigma 10), v = 3, f = 1, plain and Rician mode;
#  - the core alone on the same size, on eight threads and with the slabs run
#    in sequence, and whether the two results are bitwise equal;
#  - bandredist on a 128^3 sphere with band 5.
# Prints wall times and peak resident memory. Targets: riciandenoise at most
# 30 s, eight-thread core at least 5x the sequential one, bandredist at most 2 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQX_BUILD:-$root/build}
[ -f "$build/matlab/riciandenoise.mex" ] || "$root/scripts/setup"

peak() {  # runs a command, then prints its peak resident memory
  local log
  log=$(mktemp)
  /usr/bin/time -f '%M' -o "$log" "$@"
  echo "  peak RSS: $(( $(tail -n 1 "$log") / 1024 )) MB"
  rm -f "$log"
}

for rician in 0 1; do
  echo "riciandenoise (octave-cli), rician = $rician:"
  peak octave-cli --norc --no-history --quiet --eval "
    addpath('$build/matlab');
    randn('state', 20);
    [x, y, z] = ndgrid(1:181, 1:217, 1:181);
    r = sqrt(((x - 91) / 72).^2 + ((y - 109) / 87).^2 + ((z - 91) / 72).^2);
    clean = 50 * (r < 1) + 50 * (r < 0.75) + 50 * (r < 0.45);
    V = sqrt((clean + 10 * randn(size(clean))).^2 + (10 * randn(size(clean))).^2);
    clear x y z r;
    t = tic; O = riciandenoise(V, 3, 1, $rician); s = toc(t);
    printf('  wall time: %.2f s\n', s);"
done

for rician in 0 1; do
  echo "core alone, rician = $rician:"
  peak "$build/bin/riciandenoise_corebench" 181 217 181 3 1 "$rician"
done

echo "bandredist (octave-cli), 128^3 sphere, band 5:"
peak octave-cli --norc --no-history --quiet --eval "
  addpath('$build/matlab');
  [x, y, z] = ndgrid(1:128, 1:128, 1:128);
  phi = sqrt((x - 64.5).^2 + (y - 64.5).^2 + (z - 64.5).^2) - 40;
  out = zeros(size(phi));
  t = tic; bandredist(phi, out, 5); s = toc(t);
  printf('  wall time: %.2f s\n', s);"
