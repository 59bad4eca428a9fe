#!/usr/bin/env bash
# Request round trips to a probe served by koxSessionDispatch (one session,
# one request at a time) next to
#   - the raw TCP ping-pong of the same frame sizes: time ratio at most 2.00;
#   - the key-value store's GET of 300 bytes, one client, no pipelining
#     (redis-server from Debian's redis-server package, read by a hand
#     client in kox_bench; redis-benchmark's figure is printed beside it):
#     rate ratio at least 1.10.
# The bench process and the store are pinned to one CPU (taskset). Each
# figure is measured ROUNDS times; each ratio is the median of the
# per-round ratios. The store listens on 127.0.0.1 only and is stopped
# afterwards.
#
# Usage: scripts/bench_dispatch.sh
# Settings (environment): BUILD (build folder, default build/release),
# ROUNDS (default 5), CPU (default the last one), REDIS_PORT (default 6391),
# MIN_TIME (seconds per figure, default 0.5).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
ROUNDS=${ROUNDS:-5}
CPU=${CPU:-$(($(nproc) - 1))}
REDIS_PORT=${REDIS_PORT:-6391}
MIN_TIME=${MIN_TIME:-0.5}
WORK=$(mktemp -d)
REDIS_PID=""

# shellcheck source=scripts/bench_lib.sh
source "$ROOT/scripts/bench_lib.sh"

cleanup() {
  stop_process "$REDIS_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

need_store_tools

cmake --build "$BUILD" -j 2 --target kox_bench > "$WORK/build.log" 2>&1 ||
  { tail -30 "$WORK/build.log"; exit 1; }
BENCH="$BUILD/bench/kox_bench"

taskset -c "$CPU" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' \
  --appendonly no --daemonize no --logfile "$WORK/redis.log" &
REDIS_PID=$!
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping > /dev/null 2>&1 && break
  sleep 0.05
done

# rate NAME FILE: items per second of one benchmark in a CSV run.
rate() {
  awk -F, -v n="\"$1/real_time\"" '$1 == n { print $7 }' "$2" |
    head -1
}

for round in $(seq "$ROUNDS"); do
  KOX_BENCH_STORE_PORT=$REDIS_PORT taskset -c "$CPU" "$BENCH" \
    --benchmark_filter='BM_Dispatch' --benchmark_min_time="$MIN_TIME" \
    --benchmark_format=csv > "$WORK/run$round.csv" 2> /dev/null
  kox=$(rate BM_DispatchRequest "$WORK/run$round.csv")
  raw=$(rate BM_DispatchRawFloor "$WORK/run$round.csv")
  store=$(rate BM_DispatchStoreGet "$WORK/run$round.csv")
  tool=$(taskset -c "$CPU" redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -c 1 -P 1 \
    -d 300 -t get -n 50000 -q 2> /dev/null | tr '\r' '\n' |
    awk '/requests per second/ { print $2 }')
  echo "$kox $raw $store $tool" >> "$WORK/rates"
  printf 'round %d: request %.0f/s  raw ping-pong %.0f/s  store GET %.0f/s (redis-benchmark %s/s)\n' \
    "$round" "$kox" "$raw" "$store" "$tool"
done

time_ratio=$(awk '{ print $2 / $1 }' "$WORK/rates" | median)
store_ratio=$(awk '{ print $1 / $3 }' "$WORK/rates" | median)
printf 'request time / raw ping-pong time: %.2f (goal at most 2.00)\n' "$time_ratio"
printf 'request rate / store GET rate:     %.2f (goal at least 1.10)\n' "$store_ratio"
