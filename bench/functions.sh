#!/usr/bin/env bash
# Affine transformation and subsampling by two of a 256 x 256 x 180 float volume.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
bench_require functions "$bench_bin/functions_bench"
"$bench_bin/functions_bench" "$@"
