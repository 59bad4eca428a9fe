#!/usr/bin/env bash
# Posts per second on one spooler session against a minimal responder (a
# 400-byte post frame answered by a 120-byte frame), next to a raw TCP
# ping-pong of the same sizes (the floor) and to the key-value store's SET of
# 300 bytes with one client and no pipelining (redis-server and
# redis-benchmark from Debian's redis-server and redis-tools, installed here
# with apt-get when missing).
#
# Each figure is measured ROUNDS times, the three kinds interleaved, and the
# medians are compared. First with both ends of every figure pinned to one
# CPU (a wake-up across CPUs costs tens of microseconds here), then unpinned.
# The store listens on 127.0.0.1 only and is stopped afterwards.
#
# Usage: scripts/bench_post.sh
# Settings (environment): BUILD (build folder, default build-bench), ROUNDS
# (default 5), CPU (the CPU to pin to, default the last one), REDIS_PORT
# (default 6390), REQUESTS (SET requests per round, default 100000),
# MIN_TIME (seconds per kox_bench figure, default 1).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-5}
CPU=${CPU:-$(($(nproc) - 1))}
REDIS_PORT=${REDIS_PORT:-6390}
REQUESTS=${REQUESTS:-100000}
MIN_TIME=${MIN_TIME:-1}
WORK=$(mktemp -d)
REDIS_PID=""

cleanup() {
  stop_store
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- tools ---------------------------------------------------------------
if ! command -v redis-server > /dev/null || ! command -v redis-benchmark > /dev/null; then
  echo "Installing redis-server and redis-tools ..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y redis-server redis-tools > "$WORK/apt.log" 2>&1 ||
    { apt-get update > /dev/null && apt-get install -y redis-server redis-tools > "$WORK/apt.log" 2>&1; } ||
    { cat "$WORK/apt.log"; exit 1; }
fi
for tool in taskset redis-cli; do
  command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
done

echo "Building kox_bench (Release) in $BUILD ..."
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOX_BENCH=ON > "$WORK/cmake.log" 2>&1 ||
  { cat "$WORK/cmake.log"; exit 1; }
cmake --build "$BUILD" --target kox_bench > "$WORK/build.log" 2>&1 ||
  { tail -30 "$WORK/build.log"; exit 1; }
BENCH="$BUILD/bench/kox_bench"

# --- the store -----------------------------------------------------------
# start_store PREFIX...: runs redis-server under the given command prefix.
start_store() {
  "$@" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save '' \
    --appendonly no --daemonize no --logfile "$WORK/redis.log" &
  REDIS_PID=$!
  for _ in $(seq 100); do
    if redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping > /dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "redis-server did not start on port $REDIS_PORT" >&2
  exit 1
}

stop_store() {
  if [ -n "$REDIS_PID" ]; then
    kill "$REDIS_PID" 2> /dev/null || true
    wait "$REDIS_PID" 2> /dev/null || true
    REDIS_PID=""
  fi
}

# --- one round -----------------------------------------------------------
# kox_round PREFIX...: appends "rate rtt_us" lines to post.txt and raw.txt.
kox_round() {
  "$@" "$BENCH" --benchmark_filter='^BM_(PostOnOneSpoolerSession|RawPingPong)/' \
    --benchmark_min_time="$MIN_TIME" --benchmark_format=csv 2> /dev/null |
    awk -F, -v dir="$WORK" '
      /^name,/ { for (i = 1; i <= NF; i++) col[$i] = i; next }
      /^"BM_/ {
        name = $1; gsub(/"/, "", name)
        file = (name ~ /Post/) ? dir "/post.txt" : dir "/raw.txt"
        rtt = $col["real_time"]
        if ($col["time_unit"] == "ns") rtt /= 1000
        if ($col["time_unit"] == "ms") rtt *= 1000
        print $col["items_per_second"], rtt >> file
      }'
}

# store_round PREFIX...: appends "rate latency_us" to set.txt.
store_round() {
  "$@" redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -c 1 -P 1 -d 300 -t set \
    -n "$REQUESTS" --csv 2> /dev/null |
    awk -F, -v dir="$WORK" '
      $1 == "\"SET\"" {
        rate = $2; gsub(/"/, "", rate); lat = $3; gsub(/"/, "", lat)
        print rate, lat * 1000 >> (dir "/set.txt")
      }'
}

median() {  # median of column $2 of file $1
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

report() {  # report TITLE
  local post_rate post_rtt raw_rate raw_rtt set_rate set_lat
  post_rate=$(median "$WORK/post.txt" 1); post_rtt=$(median "$WORK/post.txt" 2)
  raw_rate=$(median "$WORK/raw.txt" 1);   raw_rtt=$(median "$WORK/raw.txt" 2)
  set_rate=$(median "$WORK/set.txt" 1);   set_lat=$(median "$WORK/set.txt" 2)
  echo
  echo "== $1: medians of $ROUNDS interleaved rounds =="
  printf '%-34s %12s %14s\n' "figure" "per second" "round trip us"
  printf '%-34s %12.0f %14.2f\n' "post, one spooler session" "$post_rate" "$post_rtt"
  printf '%-34s %12.0f %14.2f\n' "raw TCP ping-pong 400/120 bytes" "$raw_rate" "$raw_rtt"
  printf '%-34s %12.0f %14.2f\n' "store SET 300 bytes, 1 client" "$set_rate" "$set_lat"
  awk -v p="$post_rate" -v s="$set_rate" -v pr="$post_rtt" -v rr="$raw_rtt" 'BEGIN {
    printf "post rate / SET rate:       %.2f (target >= 0.80)\n", p / s
    printf "post round trip / raw:      %.2f (target <= 2.00)\n", pr / rr
  }'
  echo "rounds (post rate rtt | raw rate rtt | SET rate latency):"
  paste -d'|' "$WORK/post.txt" "$WORK/raw.txt" "$WORK/set.txt" | sed 's/^/  /'
}

run_mode() {  # run_mode TITLE PREFIX...
  local title=$1
  shift
  rm -f "$WORK/post.txt" "$WORK/raw.txt" "$WORK/set.txt"
  start_store "$@"
  for round in $(seq "$ROUNDS"); do
    echo "  $title round $round/$ROUNDS ..."
    kox_round "$@"
    store_round "$@"
  done
  stop_store
  report "$title"
}

run_mode "pinned to CPU $CPU" taskset -c "$CPU"
run_mode "unpinned" env
