#!/usr/bin/env bash
# Reading and saving a 256 x 256 x 180 float volume and a 64 x 64 x 30 x 200 float
# series as .nii.gz and as Analyze.
set -euo pipefail
source "$(dirname "$0")/bench.sh"
"$bench_bin/volumeio_bench" "$@"
