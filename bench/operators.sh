#!/usr/bin/env bash
# Micro benchmarks of the image operators (Gaussian smoothing, 3-D Canny map,
# Forstner key points) at 1 and 16 threads.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
"$bench_bin/operators_bench" "$@"
