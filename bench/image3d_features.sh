#!/usr/bin/env bash
# Set-up cost of the attribute vectors: ComputerFeature(5, 1.5), the finest
# level's neighbourhood, on a 128 x 128 x 62 head phantom at 1 and 16 threads.
# Reported only; there is no target.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
probe="$bench_root/build/registration/support/tests/image3d_probe"
if [[ ! -x $probe ]]; then
  echo "image3d_probe not built: run cmake --build build first" >&2
  exit 1
fi
for threads in 1 16; do
  OMP_NUM_THREADS=$threads "$probe" features 128 128 62 5 1.5 | grep '^ComputerFeature'
  OMP_NUM_THREADS=$threads bench_run "object + features, $threads threads" \
    "$probe" features 128 128 62 5 1.5
done
