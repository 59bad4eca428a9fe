#!/usr/bin/env bash
# The bus client's figures next to their floors, each printed as a ratio next
# to its goal:
#   - posts on one spooler session (a 400-byte post frame) against a raw
#     client sending the same bytes: time ratio at most 1.10;
#   - posts per second with 8, 64 and 256 sessions in one process (one
#     thread each) against as many raw clients: at least 0.90, 0.95 with 64;
#   - post round trip with a data PDS of 100 B, 1 KB, 10 KB, 100 KB and 1 MB
#     against the raw client: at most 1.20;
#   - frame parse (1 MB of post frames in 8192-byte reads) against a minimal
#     hand-written parser: at most 1.60;
#   - a 10-element QoS PDS built and read by key against msgpack-c packing
#     and reading the same map: at most 1.10;
#   - the same PDS parsed from its bytes (the bytes a peer sends; a view over
#     them, indexed by the first read) and read by key against msgpack-c
#     unpacking the same map from its bytes and reading it: at most 1.25.
# Posts go to the stand-in spooler (tools/standin) in a process of its own.
# The key-value store's SET of 300 bytes with 1, 8 and 64 clients and no
# pipelining (redis-server and redis-benchmark from Debian's redis-server and
# redis-tools, installed here with apt-get when missing) is printed next to
# the posts per second of as many sessions, for scale only: that is other
# work (the store keeps the value and answers 5 bytes; the stand-in keeps
# nothing of a post, a 400-byte frame it answers with about 120 bytes). The
# like-for-like figures are the ratios against the raw clients above it.
#
# Each figure is measured ROUNDS times, the kinds interleaved; each ratio is
# the median of the per-round ratios. First with every process pinned to one CPU (a
# wake-up across CPUs costs tens of microseconds here), then unpinned, then,
# with RESPONDER_CPU set, the clients pinned to CPU and the stand-in and the
# store to RESPONDER_CPU. The
# stand-in and the store listen on 127.0.0.1 only and are stopped afterwards.
#
# Usage: scripts/bench_post.sh
# Settings (environment): BUILD (build folder, default build-bench), ROUNDS
# (default 5), CPU (the CPU to pin to, default the last one), RESPONDER_CPU
# (another CPU for the responders, default none: no such run), REDIS_PORT
# (default 6390), REQUESTS (SET requests per round and client count,
# default 100000), MIN_TIME (seconds per kox_bench figure, default 0.5),
# JOBS (parallel build jobs, default 3), PDS_ONLY (when set, only the two
# PDS figures: no stand-in, no store).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-5}
CPU=${CPU:-$(($(nproc) - 1))}
RESPONDER_CPU=${RESPONDER_CPU:-}
REDIS_PORT=${REDIS_PORT:-6390}
REQUESTS=${REQUESTS:-100000}
MIN_TIME=${MIN_TIME:-0.5}
WORK=$(mktemp -d)
REDIS_PID=""
STANDIN_PID=""
# shellcheck source=scripts/bench_lib.sh
source "$ROOT/scripts/bench_lib.sh"

cleanup() {
  stop_store
  stop_standin
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- tools ---------------------------------------------------------------
if [ -n "${PDS_ONLY:-}" ]; then
  need_tools taskset
  build_release "$BUILD" "${JOBS:-3}" kox_bench
else
  need_store_tools
  need_tools taskset redis-cli
  build_release "$BUILD" "${JOBS:-3}" kox_bench kox_standin
fi
BENCH="$BUILD/bench/kox_bench"
STANDIN="$BUILD/tools/standin/kox_standin"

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
  stop_process "$REDIS_PID"
  REDIS_PID=""
}

# --- the responder -------------------------------------------------------
# start_standin PREFIX...: runs the stand-in spooler on a free loopback port.
start_standin() {
  rm -f "$WORK/ports"
  "$@" "$STANDIN" --spooler 0 --ports-file "$WORK/ports" --quiet &
  STANDIN_PID=$!
  STANDIN_PORT=$(standin_port spooler 100)
  [ -n "$STANDIN_PORT" ] || { echo "the stand-in did not start" >&2; exit 1; }
}

stop_standin() {
  stop_process "$STANDIN_PID"
  STANDIN_PID=""
}

# --- one round -----------------------------------------------------------
PDS_FILTER='^BM_(PdsBuildAndReadByKey|MsgpackBuildAndReadByKey|PdsParseAndReadByKey|MsgpackDecodeAndReadByKey)$'

# kox_round PREFIX...: appends "name time_us items_per_second" lines to
# kox.txt (time: real time, CPU time for the PDS and frame figures). One run
# per family: the CSV output wants the same counters on every line. With
# PDS_ONLY, the PDS family alone.
kox_round() {
  local filter
  local -a filters=(
    '^BM_(PostOnOneSpoolerSession|RawPostSameBytes|PostPayload|RawPayload|PostSessions|RawSessions)'
    '^BM_(ParseFramesIn8192ByteReads|ParseFramesHandWritten)$'
    "$PDS_FILTER")
  [ -z "${PDS_ONLY:-}" ] || filters=("$PDS_FILTER")
  for filter in "${filters[@]}"; do
    KOX_BENCH_RESPONDER_PORT=${STANDIN_PORT:-} "$@" "$BENCH" --benchmark_filter="$filter" \
      --benchmark_min_time="$MIN_TIME" --benchmark_format=csv 2> "$WORK/bench.err" |
      awk -F, -v out="$WORK/kox.txt" '
        /^name,/ { for (i = 1; i <= NF; i++) col[$i] = i; next }
        /^"BM_/ {
          name = $1; gsub(/"/, "", name); sub(/^BM_/, "", name)
          if ($col["error_occurred"] == "true") next
          t = (name ~ /^(Pds|Msgpack|ParseFrames)/) ? $col["cpu_time"] : $col["real_time"]
          if ($col["time_unit"] == "ns") t /= 1000
          if ($col["time_unit"] == "ms") t *= 1000
          rate = $col["items_per_second"]; if (rate == "") rate = 0
          print name, t, rate >> out
        }' ||
      { echo "kox_bench failed ($filter):" >&2; tail -3 "$WORK/bench.err" >&2; }
  done
}

# store_round PREFIX...: appends "rate latency_us" to set_<clients>.txt.
store_round() {
  local clients
  for clients in 1 8 64; do
    "$@" redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -c "$clients" -P 1 -d 300 -t set \
      -n "$REQUESTS" --csv 2> /dev/null |
      awk -F, -v out="$WORK/set_$clients.txt" '
        $1 == "\"SET\"" {
          rate = $2; gsub(/"/, "", rate); lat = $3; gsub(/"/, "", lat)
          print rate, lat * 1000 >> out
        }'
  done
}

column_median() {  # median of column $2 of file $1
  awk -v c="$2" '{ print $c }' "$1" 2> /dev/null | median
}

kox_median() {  # kox_median NAME COLUMN (2: time in us, 3: per second)
  awk -v n="$1" '$1 == n { print $0 }' "$WORK/kox.txt" > "$WORK/one.txt"
  column_median "$WORK/one.txt" "$2"
}

# round_ratio A B COLUMN: median over the rounds of A / B, each round's A
# against the same round's B (the rounds are interleaved, so drift of the
# shared machine cancels out).
round_ratio() {
  awk -v a="$1" -v b="$2" -v c="$3" '
    $1 == a { x[++na] = $c } $1 == b { y[++nb] = $c }
    END { for (i = 1; i <= na && i <= nb; i++) if (y[i] + 0 != 0) print x[i] / y[i] }
  ' "$WORK/kox.txt" > "$WORK/ratios.txt"
  column_median "$WORK/ratios.txt" 1
}

# line LABEL A B COLUMN GOAL_OP GOAL: medians of A and B and the median of
# the per-round ratio A / B next to its goal.
line() {
  local k f r
  k=$(kox_median "$2" "$4")
  f=$(kox_median "$3" "$4")
  r=$(round_ratio "$2" "$3" "$4")
  awk -v l="$1" -v k="$k" -v f="$f" -v r="$r" -v op="$5" -v g="$6" 'BEGIN {
    if (r == "nan") {
      printf "%-40s %12s %12s %7s  (goal %s %.2f)  no figure\n", l, k, f, "-", op, g
      exit
    }
    ok = (op == "<=") ? r <= g : r >= g
    printf "%-40s %12.2f %12.2f %7.2f  (goal %s %.2f)  %s\n", l, k, f, r, op, g, ok ? "met" : "MISSED"
  }'
}

pds_lines() {  # the two PDS figures
  line "PDS built, read by key: us / msgpack-c" \
    PdsBuildAndReadByKey MsgpackBuildAndReadByKey 2 "<=" 1.10
  line "PDS parsed, read by key: us / msgpack-c" \
    PdsParseAndReadByKey MsgpackDecodeAndReadByKey 2 "<=" 1.25
}

report() {  # report TITLE
  local size label clients goal
  echo
  echo "== $1: medians of $ROUNDS interleaved rounds; ratio: median of the"
  echo "   per-round ratios (on a shared machine expect noise) =="
  printf '%-40s %12s %12s %7s\n' "figure" "kox" "floor" "ratio"
  line "post, one session: time us / raw" \
    PostOnOneSpoolerSession/real_time RawPostSameBytes/real_time 2 "<=" 1.10
  for clients in 8 64 256; do
    goal=0.90
    [ "$clients" -ne 64 ] || goal=0.95
    line "posts/s, $clients sessions / raw clients" \
      "PostSessions/real_time/threads:$clients" \
      "RawSessions/real_time/threads:$clients" 3 ">=" "$goal"
  done
  for size in 100 1000 10000 100000 1000000; do
    case $size in
      100) label="100 B" ;; 1000) label="1 KB" ;; 10000) label="10 KB" ;;
      100000) label="100 KB" ;; 1000000) label="1 MB" ;;
    esac
    line "post round trip $label: us / raw" \
      "PostPayload/$size/real_time" "RawPayload/$size/real_time" 2 "<=" 1.20
  done
  line "frame parse 1 MB: us / hand-written" \
    ParseFramesIn8192ByteReads ParseFramesHandWritten 2 "<=" 1.60
  pds_lines
  echo "for scale, other work: the key-value store's SET of 300 bytes (kept, 5-byte"
  echo "answer) against posts of 400 bytes (not kept, about 120-byte answer); no goal:"
  printf '%-40s %12s %12s %7s\n' "" "posts/s" "SET/s" "ratio"
  for clients in 1 8 64; do
    awk -v l="$clients session(s) / client(s)" \
      -v k="$(kox_median "PostSessions/real_time/threads:$clients" 3)" \
      -v s="$(column_median "$WORK/set_$clients.txt" 1)" 'BEGIN {
        if (k == "nan" || s == "nan" || s + 0 == 0) { printf "%-40s %12s %12s\n", l, k, s; exit }
        printf "%-40s %12.0f %12.0f %7.2f\n", l, k, s, k / s
      }'
  done
  echo "rounds (name time_us per_second):"
  sort "$WORK/kox.txt" | sed 's/^/  /'
}

# run_mode TITLE PREFIX...: the clients run under PREFIX, the stand-in and
# the store under SERVER (an array; PREFIX when empty).
run_mode() {
  local title=$1
  shift
  local -a server=("$@")
  [ "${#SERVER[@]}" -eq 0 ] || server=("${SERVER[@]}")
  rm -f "$WORK/kox.txt" "$WORK"/set_*.txt
  start_store "${server[@]}"
  start_standin "${server[@]}"
  for round in $(seq "$ROUNDS"); do
    echo "  $title round $round/$ROUNDS ..."
    kox_round "$@"
    store_round "$@"
  done
  stop_standin
  stop_store
  report "$title"
}

# pds_mode TITLE PREFIX...: the PDS figures alone, under PREFIX.
pds_mode() {
  local title=$1
  shift
  rm -f "$WORK/kox.txt"
  for round in $(seq "$ROUNDS"); do
    echo "  $title round $round/$ROUNDS ..."
    kox_round "$@"
  done
  echo
  echo "== $title: medians of $ROUNDS rounds; ratio: median of the per-round ratios =="
  printf '%-40s %12s %12s %7s\n' "figure" "kox" "floor" "ratio"
  pds_lines
  echo "rounds (name time_us per_second):"
  sort "$WORK/kox.txt" | sed 's/^/  /'
}

if [ -n "${PDS_ONLY:-}" ]; then
  pds_mode "pinned to CPU $CPU" taskset -c "$CPU"
  pds_mode "unpinned" env
  exit 0
fi

SERVER=()
run_mode "pinned to CPU $CPU" taskset -c "$CPU"
run_mode "unpinned" env
if [ -n "$RESPONDER_CPU" ]; then
  SERVER=(taskset -c "$RESPONDER_CPU")
  run_mode "clients on CPU $CPU, responders on CPU $RESPONDER_CPU" taskset -c "$CPU"
fi
