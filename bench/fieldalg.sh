#!/usr/bin/env bash
# Micro benchmarks of the engine's field tools (the runaway test over three
# fields, exponential and order-3 BCH composition on 128 x 128 x 62 at 1, 4
# and 16 threads; the inverse field,
# which splats on one thread, with S = 2 on 64^3 at 1 and 16). Reported only;
# there is no target.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
"$bench_bin/fieldalg_bench" "$@" | grep -v '^interval='
