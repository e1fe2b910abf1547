#!/usr/bin/env bash
# Correspondence detection: one call per direction (both directions in two
# parallel sections) at the finest level of a 128 x 128 x 62 head phantom,
# at 1 and 16 threads. Reported only; there is no target.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
"$bench_bin/correspondence_bench" "$@"
