#!/usr/bin/env bash
# Per-sample cost of trilinear and default windowed-sinc interpolation of a
# 256 x 256 x 180 float volume.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
"$bench_bin/interpolation_bench" "$@"
