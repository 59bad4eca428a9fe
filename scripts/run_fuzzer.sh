#!/usr/bin/env bash
# run_fuzzer.sh <fuzzer> <seed corpus dir> <seconds>
# Runs a libFuzzer target for a bounded time with a fixed seed. New inputs go
# to a scratch folder so that the seed corpus in the tree stays as it is.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
exec "$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$scratch" "$corpus"
