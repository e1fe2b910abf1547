#!/usr/bin/env bash
# Unchecked against guarded voxel reads of a 64 x 64 x 40 x 100 float series.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
bench_require volume4D "$bench_bin/volume4D_bench"
"$bench_bin/volume4D_bench" "$@"
