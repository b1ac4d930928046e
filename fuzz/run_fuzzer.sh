#!/usr/bin/env bash
# run_fuzzer.sh <fuzz binary> <seed directory> <seconds>
# Runs one libFuzzer target from its committed seeds for a bounded time. New
# inputs go to a scratch directory, so the committed seeds stay as they are.
set -euo pipefail
bin=$1 seeds=$2 seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
exec "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
     -print_final_stats=1 "$scratch" "$seeds"
