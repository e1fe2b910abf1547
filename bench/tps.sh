#!/usr/bin/env bash
# Micro benchmark of the block-wise thin-plate-spline field (set-up and reuse
# on 128 x 128 x 62 at 1 and 16 threads). Reported only; there is no target.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
"$bench_bin/tps_bench" "$@" | grep -v -e '^Inverse\.\.\.$' -e '^interpolation\.\.\.$'
