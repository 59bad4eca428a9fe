#!/usr/bin/env bash
# Request round trips to a probe served by koxSessionDispatch (one session,
# one request at a time; the probe kox_bench_probe answers "get" with a
# 300-byte value) next to
#   - the floor: the same request frames to a plain C server that answers
#     each with a reply of the probe's layout and size and does nothing else
#     (kox_bench_floor_server): time ratio at most 2.00;
#   - the key-value store's GET of a 300-byte value, one client, no
#     pipelining (redis-server from Debian's redis-server package, read by
#     a hand-written client in kox_bench; redis-benchmark's figure is
#     printed beside it): rate ratio at least 1.10.
# The probe, the floor server and the store are processes of their own; they
# and the clients (kox_bench) all run on one CPU (taskset). Each figure is
# measured ROUNDS times; each ratio is the median of the per-round ratios.
# Every server listens on 127.0.0.1 only and is stopped afterwards.
#
# Usage: scripts/bench_dispatch.sh
# Settings (environment): BUILD (build folder, default build/release),
# ROUNDS (default 7), CPU (default the last one), REDIS_PORT (default 6391),
# MIN_TIME (seconds per figure, default 0.5).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
ROUNDS=${ROUNDS:-7}
CPU=${CPU:-$(($(nproc) - 1))}
REDIS_PORT=${REDIS_PORT:-6391}
MIN_TIME=${MIN_TIME:-0.5}
WORK=$(mktemp -d)
PIDS=()
PIN=(taskset -c "$CPU")

# shellcheck source=scripts/bench_lib.sh
source "$ROOT/scripts/bench_lib.sh"

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_process "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

need_store_tools
need_tools taskset redis-cli

cmake --build "$BUILD" -j 2 --target kox_bench kox_bench_probe kox_bench_floor_server \
  > "$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log"; exit 1; }
BENCH="$BUILD/bench/kox_bench"

"${PIN[@]}" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' \
  --appendonly no --daemonize no --logfile "$WORK/redis.log" &
PIDS+=($!)
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping > /dev/null 2>&1 && break
  sleep 0.05
done

# server_port NAME FILE: the port the server wrote into FILE, waiting up to
# 10 s; stops the script when it did not come.
server_port() {
  local port
  port=$(port_in "$2" "$1" 200)
  [ -n "$port" ] || { echo "the $1 server did not start" >&2; exit 1; }
  echo "$port"
}

"${PIN[@]}" "$BUILD/bench/kox_bench_probe" "$WORK/probe.port" &
PIDS+=($!)
PROBE_PORT=$(server_port probe "$WORK/probe.port")
"${PIN[@]}" "$BUILD/bench/kox_bench_floor_server" "$WORK/floor.port" 300 &
PIDS+=($!)
FLOOR_PORT=$(server_port floor "$WORK/floor.port")

# rate NAME FILE: items per second of one benchmark in a CSV run.
rate() {
  awk -F, -v n="\"$1/real_time\"" '$1 == n { print $7 }' "$2" |
    head -1
}

for round in $(seq "$ROUNDS"); do
  KOX_BENCH_STORE_PORT=$REDIS_PORT KOX_BENCH_PROBE_PORT=$PROBE_PORT \
    KOX_BENCH_FLOOR_PORT=$FLOOR_PORT "${PIN[@]}" "$BENCH" \
    --benchmark_filter='BM_Dispatch' --benchmark_min_time="$MIN_TIME" \
    --benchmark_format=csv > "$WORK/run$round.csv" 2> /dev/null
  kox=$(rate BM_DispatchRequest "$WORK/run$round.csv")
  raw=$(rate BM_DispatchRawFloor "$WORK/run$round.csv")
  store=$(rate BM_DispatchStoreGet "$WORK/run$round.csv")
  if [ -z "$kox" ] || [ -z "$raw" ] || [ -z "$store" ]; then
    echo "round $round: a benchmark failed:" >&2
    cat "$WORK/run$round.csv" >&2
    exit 1
  fi
  tool=$("${PIN[@]}" redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -c 1 -P 1 \
    -d 300 -t get -n 50000 -q 2> /dev/null | tr '\r' '\n' |
    awk '/requests per second/ { print $2 }')
  echo "$kox $raw $store $tool" >> "$WORK/rates"
  printf 'round %d: request %.0f/s  floor %.0f/s  store GET %.0f/s (redis-benchmark %s/s)\n' \
    "$round" "$kox" "$raw" "$store" "$tool"
done

time_ratio=$(awk '{ print $2 / $1 }' "$WORK/rates" | median)
store_ratio=$(awk '{ print $1 / $3 }' "$WORK/rates" | median)
printf 'request time / floor time:     %.2f (goal at most 2.00): %s\n' "$time_ratio" \
  "$(awk -v r="$time_ratio" 'BEGIN { print (r <= 2.0) ? "met" : "MISSED" }')"
printf 'request rate / store GET rate: %.2f (goal at least 1.10): %s\n' "$store_ratio" \
  "$(awk -v r="$store_ratio" 'BEGIN { print (r >= 1.1) ? "met" : "MISSED" }')"
