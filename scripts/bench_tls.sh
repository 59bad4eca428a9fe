#!/usr/bin/env bash
# TLS figures of the bus client next to other programs:
#   - full handshakes per second (connect, handshake, close) against
#     `openssl s_time -new` on the same responder, its connections divided
#     by its run's time as measured around it: at least 0.90;
#   - posts per second on one session under TLS (a 400-byte post frame, one
#     at a time, answered with about 120 bytes that the stand-in keeps
#     nothing of) next to the key-value store's SET of 300 bytes over TLS
#     (its tls-port, one client, no pipelining; it keeps the value and
#     answers 5 bytes): other work, printed for scale only, with no goal.
# The responder is the stand-in spooler (tools/standin) with --tls-mode 1 and
# its 2048-bit RSA test certificate; the store gets a 2048-bit RSA
# certificate made here. Every process is pinned to one CPU. Each figure is
# measured ROUNDS times, the kinds interleaved; each ratio is the median of
# the per-round ratios. Both servers listen on 127.0.0.1 only and are
# stopped afterwards.
#
# Usage: scripts/bench_tls.sh
# Settings (environment): BUILD (build folder, default build-bench), ROUNDS
# (default 5), CPU (default the last one), REDIS_PORT (the store's TLS port,
# default 6391), REQUESTS (SET requests per round, default 50000), MIN_TIME
# (seconds per kox_bench figure, default 1), STIME (seconds per s_time run,
# default 3), JOBS (parallel build jobs, default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-5}
CPU=${CPU:-$(($(nproc) - 1))}
REDIS_PORT=${REDIS_PORT:-6391}
REQUESTS=${REQUESTS:-50000}
MIN_TIME=${MIN_TIME:-1}
STIME=${STIME:-3}
WORK=$(mktemp -d)
REDIS_PID=""
STANDIN_PID=""
PIN=(taskset -c "$CPU")

# shellcheck source=scripts/bench_lib.sh
source "$ROOT/scripts/bench_lib.sh"

cleanup() {
  stop_process "$REDIS_PID"
  stop_process "$STANDIN_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

need_store_tools
need_tools taskset redis-cli openssl

build_release "$BUILD" "${JOBS:-2}" kox_bench kox_standin
BENCH="$BUILD/bench/kox_bench"
STANDIN="$BUILD/tools/standin/kox_standin"

# The store over TLS only, with a certificate of the responder's key size.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$WORK/store.key" -out "$WORK/store.crt" > /dev/null 2>&1
"${PIN[@]}" redis-server --bind 127.0.0.1 --port 0 --tls-port "$REDIS_PORT" \
  --tls-cert-file "$WORK/store.crt" --tls-key-file "$WORK/store.key" \
  --tls-ca-cert-file "$WORK/store.crt" --tls-auth-clients no --save '' \
  --appendonly no --daemonize no --logfile "$WORK/redis.log" &
REDIS_PID=$!
for _ in $(seq 100); do
  redis-cli --tls --insecure -h 127.0.0.1 -p "$REDIS_PORT" ping > /dev/null 2>&1 && break
  sleep 0.05
done

"${PIN[@]}" "$STANDIN" --spooler 0 --tls-mode 1 --ports-file "$WORK/ports" --quiet &
STANDIN_PID=$!
PORT=$(standin_port spooler 200)
[ -n "$PORT" ] || { echo "the stand-in did not start" >&2; exit 1; }

# Each round appends "name per_second" lines to rates.txt.
for round in $(seq "$ROUNDS"); do
  echo "  round $round/$ROUNDS ..."
  KOX_BENCH_TLS_RESPONDER_PORT=$PORT "${PIN[@]}" "$BENCH" --benchmark_filter='^BM_Tls' \
    --benchmark_min_time="$MIN_TIME" --benchmark_format=csv 2> "$WORK/bench.err" |
    awk -F, -v out="$WORK/rates.txt" '
      /^name,/ { for (i = 1; i <= NF; i++) col[$i] = i; next }
      /^"BM_Tls/ {
        name = $1; gsub(/"/, "", name); sub(/^BM_/, "", name); sub(/\/.*/, "", name)
        if ($col["error_occurred"] == "true") next
        print name, $col["items_per_second"] >> out
      }' || { echo "kox_bench failed:" >&2; tail -3 "$WORK/bench.err" >&2; }
  "${PIN[@]}" redis-benchmark --tls --insecure -h 127.0.0.1 -p "$REDIS_PORT" -c 1 -P 1 \
    -d 300 -t set -n "$REQUESTS" --csv 2> /dev/null |
    awk -F, -v out="$WORK/rates.txt" '$1 == "\"SET\"" { r = $2; gsub(/"/, "", r); print "StoreSet", r >> out }'
  # s_time's "real seconds" are whole seconds, which undercounts its rate by
  # up to a quarter: its run is timed here instead.
  start=$(clock_ns)
  "${PIN[@]}" openssl s_time -connect "127.0.0.1:$PORT" -new -time "$STIME" > "$WORK/stime.txt" 2> /dev/null || true
  end=$(clock_ns)
  awk -v ns=$((end - start)) -v out="$WORK/rates.txt" \
    '/connections in .* real seconds/ && ns > 0 { print "STime", $1 / (ns / 1e9) >> out }' "$WORK/stime.txt"
done

value() { awk -v n="$1" '$1 == n { print $2 }' "$WORK/rates.txt" | median; }
ratio() {  # median of the per-round ratios A / B
  awk -v a="$1" -v b="$2" '$1 == a { x[++na] = $2 } $1 == b { y[++nb] = $2 }
    END { for (i = 1; i <= na && i <= nb; i++) if (y[i] + 0 != 0) print x[i] / y[i] }' \
    "$WORK/rates.txt" | median
}
line() {  # line LABEL A B GOAL (GOAL "-": other work, no goal)
  awk -v l="$1" -v k="$(value "$2")" -v f="$(value "$3")" -v r="$(ratio "$2" "$3")" -v g="$4" 'BEGIN {
    if (r == "nan") { printf "%-36s %10s %10s %6s  no figure\n", l, k, f, "-"; exit }
    if (g == "-") { printf "%-36s %10.0f %10.0f %6.2f  (other work, no goal)\n", l, k, f, r; exit }
    ok = r >= g
    printf "%-36s %10.0f %10.0f %6.2f  (goal >= %.2f)  %s\n", l, k, f, r, g, ok ? "met" : "MISSED"
  }'
}

echo
echo "== pinned to CPU $CPU: medians of $ROUNDS interleaved rounds; ratio: median of the per-round ratios =="
printf '%-36s %10s %10s %6s\n' "figure (per second)" "kox" "floor" "ratio"
line "TLS handshakes / s_time -new" TlsHandshake STime 0.90
line "TLS posts, one session / store SET" TlsPostOnOneSession StoreSet -
echo "rounds (name per_second):"
sed 's/^/  /' "$WORK/rates.txt"
