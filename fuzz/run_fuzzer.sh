#!/usr/bin/env bash
# run_fuzzer.sh <fuzz binary> <seed directory> <seconds>
# Runs one libFuzzer target from its committed seeds for a bounded time. New
# inputs, and the scratch files the target makes under TMPDIR, go to a
# scratch directory removed at the end, so the committed seeds stay as they
# are. The scratch directory is in memory (/dev/shm) when the system has it,
# so the targets that save and sync state files are not held up by a disk.
# For long runs use scripts/fuzz.
set -euo pipefail
bin=$(realpath "$1") seeds=$(realpath "$2") seconds=$3
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=4}
# Not exec: the trap must still remove the scratch directory.
"$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
     -print_final_stats=1 "$scratch" "$seeds"
