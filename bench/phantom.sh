#!/usr/bin/env bash
# Time and memory of generating a full-size phantom pair (256 x 256 x 198).
set -euo pipefail
source "$(dirname "$0")/bench.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_run "phantom pair 256x256x198" "$bench_bin/phantom" pair "$work/pair" 256 256 198 --max 6
