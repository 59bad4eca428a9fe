#!/usr/bin/env bash
# Wall time of one koxqos sample posted to the stand-in (check-in with the
# controller, then the post to the spooler), next to its floor: the same
# bytes on the wire posted by a plain C program on the C library alone
# (kox_floor_post, core/robot/tools/cmdline/bench/floor_post.c), linked as
# a distribution links it (dynamic) and fully static. The script first
# checks that the floor sends what koxqos sends (the stand-in records both;
# only the time stamps and the local ports may differ).
#
# Every program runs on one CPU with the stand-in (taskset), and the
# programs are run alternately, one run each in turn (kox_alternate_runs):
# ROUNDS rounds of RUNS runs each. A program's time in a round is the median
# of its runs; a ratio is the median over the rounds of the rounds' ratios.
# Measured twice: with LANG=C.UTF-8 (Debian's default) and with LANG unset
# (LC_ALL, LC_* and LANGUAGE unset in both).
#
# Goals: koxqos at most 1.40 times the dynamic floor with LANG=C.UTF-8 and
# 1.20 times with LANG unset. Also printed: koxqos -V (the same binary doing
# no work), the page faults of each program, the system calls of one run of
# each (strace -f), and, for scale only, mosquitto_pub -q 1 posting one
# message to a local broker (other work: another protocol, its own
# broker; MQTT=0 leaves it out).
# Not part of the test suite.
#
# Usage: scripts/bench_senders.sh
# Settings (environment): BUILD (build folder, default build/release),
# ROUNDS (default 7), RUNS (runs of each program per round, default 100),
# WARMUP (runs of each first, not counted, default 20), CPU (default the
# last one), MQTT (default 1), JOBS (parallel build jobs, default 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
ROUNDS=${ROUNDS:-7}
RUNS=${RUNS:-100}
WARMUP=${WARMUP:-20}
CPU=${CPU:-$(($(nproc) - 1))}
MQTT=${MQTT:-1}
WORK=$(mktemp -d)
PIDS=()

# shellcheck source=scripts/bench_lib.sh
source "$ROOT/scripts/bench_lib.sh"

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_process "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

bash "$ROOT/scripts/deps.sh"
need_packages strace
if [ "$MQTT" = 1 ]; then need_packages mosquitto mosquitto-clients; fi
need_tools taskset strace

echo "Building koxqos and the floor in $BUILD ..."
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKOX_BENCH=ON > "$WORK/cmake.log" 2>&1 ||
  { cat "$WORK/cmake.log"; exit 1; }
cmake --build "$BUILD" -j "${JOBS:-4}" --target koxqos kox_floor_post \
  kox_floor_post_static kox_alternate_runs kox_standin > "$WORK/build.log" 2>&1 ||
  { tail -30 "$WORK/build.log"; exit 1; }
BIN="$BUILD/core/robot/tools/cmdline"
KOXQOS="$BIN/koxqos"
FLOOR="$BIN/kox_floor_post"
FLOOR_STATIC="$BIN/kox_floor_post_static"
RUNNER="$BIN/kox_alternate_runs"
STANDIN="$BUILD/tools/standin/kox_standin"
PIN=(taskset -c "$CPU")
if readelf -l "$KOXQOS" | grep -q 'program interpreter'; then
  echo "koxqos is linked dynamically (KOX_STATIC_SENDERS=OFF, or static archives missing)"
else
  echo "koxqos is linked fully static (KOX_STATIC_SENDERS=ON)"
fi

# start_standin NAME [OPTION...]: a stand-in controller and spooler on free
# loopback ports, on the benchmark's CPU; sets CONTROLLER and SPOOLER.
start_standin() {
  local name=$1
  shift
  rm -f "$WORK/ports"
  "${PIN[@]}" "$STANDIN" --controller 0 --spooler 0 --ports-file "$WORK/ports" \
    --quiet --workdir "$WORK" "$@" &
  PIDS+=($!)
  CONTROLLER=$(standin_port controller 200)
  SPOOLER=$(standin_port spooler 200)
  if [ -z "$CONTROLLER" ] || [ -z "$SPOOLER" ]; then
    echo "the $name stand-in did not start" >&2
    exit 1
  fi
}

SAMPLE=(QOS_BENCH bench loopback 60 1)
KOXQOS_ARGS=(-q "${SAMPLE[0]}" -s "${SAMPLE[1]}" -t "${SAMPLE[2]}" -i "${SAMPLE[3]}"
             -v "${SAMPLE[4]}")

# --- the same bytes ------------------------------------------------------
start_standin "recording" --record "$WORK/record.jsonl"
export KOX_ROOT="$WORK"
KOX_CONTROLLER_PORT=$CONTROLLER KOX_SPOOLER_PORT=$SPOOLER "$KOXQOS" "${KOXQOS_ARGS[@]}" > /dev/null
"$FLOOR" "$CONTROLLER" "$SPOOLER" "${SAMPLE[@]}"
# Time stamps, local ports and connection numbers differ from run to run.
sed -E 's/"conn":[0-9]+,//; s/"(ts|sampletime)","type":1,"size":[0-9]+,"value":"[0-9]+"/"\1"/;
        s/127\.0\.0\.1\/[0-9]+/127.0.0.1\/port/' "$WORK/record.jsonl" > "$WORK/frames"
frames=$(wc -l < "$WORK/frames")
if [ "$frames" -ne 8 ] || ! cmp -s <(sed -n 1,4p "$WORK/frames") <(sed -n 5,8p "$WORK/frames"); then
  echo "the floor does not send what koxqos sends:" >&2
  diff <(sed -n 1,4p "$WORK/frames") <(sed -n 5,8p "$WORK/frames") >&2 || true
  exit 1
fi
echo "the floor sends the bytes koxqos sends (4 frames)"
stop_process "${PIDS[-1]}"
unset 'PIDS[-1]'

# --- the peers -----------------------------------------------------------
start_standin "benchmark" --idle 3600
export KOX_CONTROLLER_PORT=$CONTROLLER KOX_SPOOLER_PORT=$SPOOLER
MQTT_ARGS=()
if [ "$MQTT" = 1 ]; then
  broker_port=""
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2> /dev/null; then
      broker_port=$candidate
      break
    fi
  done
  [ -n "$broker_port" ] || { echo "no free port for the broker" >&2; exit 1; }
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n' \
    "$broker_port" > "$WORK/mosquitto.conf"
  "${PIN[@]}" mosquitto -c "$WORK/mosquitto.conf" 2> "$WORK/mosquitto.log" &
  PIDS+=($!)
  for _ in $(seq 200); do
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t bench/ready -m 1 2> /dev/null && break
    sleep 0.05
  done
  MQTT_ARGS=(-- mosquitto_pub "$(command -v mosquitto_pub)" -h 127.0.0.1 -p "$broker_port"
             -q 1 -t bench/sample -m 1)
fi

# --- one mode ------------------------------------------------------------
# median of column $2 of the lines of program $1, round $3 (all rounds
# when empty), in $4.
program_median() {
  awk -v n="$1" -v c="$2" -v r="$3" '$1 == n && (r == "" || $2 == r) { print $c }' "$4" | median
}

# round_ratio A B FILE: the median over the rounds of A's median / B's.
round_ratio() {
  local round a b
  for round in $(seq "$ROUNDS"); do
    a=$(program_median "$1" 3 "$round" "$3")
    b=$(program_median "$2" 3 "$round" "$3")
    awk -v a="$a" -v b="$b" 'BEGIN { if (b + 0 > 0) print a / b }'
  done | median
}

# syscall_names PROGRAM ARGS...: "count name" lines of one run of the
# program in the mode's environment (strace -f). A send or receive counts
# under write or read, whichever call made it.
syscall_names() {
  local trace
  trace=$(mktemp "$WORK/trace.XXXXXX")
  "${MODE_ENV[@]}" "${PIN[@]}" strace -f -o "$trace" "$@" > /dev/null 2>&1 || true
  sed -E 's/^[0-9]+ +//; s/\(.*//' "$trace" | grep -E '^[a-z_0-9]+$' |
    sed -E 's/^(sendto|sendmsg|send)$/write/; s/^(recvfrom|recvmsg|recv)$/read/' |
    sort | uniq -c
}

# syscalls PROGRAM ARGS...: how many system calls one run makes.
syscalls() {
  syscall_names "$@" | awk '{ n += $1 } END { print n + 0 }'
}

# run_mode TITLE TAG GOAL: one mode, in the environment MODE_ENV.
run_mode() {
  local title=$1 out="$WORK/runs.$2" goal=$3
  echo "  $title: $ROUNDS rounds of $RUNS runs each ..."
  "${MODE_ENV[@]}" "${PIN[@]}" "$RUNNER" "$ROUNDS" "$RUNS" "$WARMUP" \
    -- koxqos "$KOXQOS" "${KOXQOS_ARGS[@]}" \
    -- floor "$FLOOR" "$CONTROLLER" "$SPOOLER" "${SAMPLE[@]}" \
    -- floor_static "$FLOOR_STATIC" "$CONTROLLER" "$SPOOLER" "${SAMPLE[@]}" \
    -- koxqos_V "$KOXQOS" -V \
    "${MQTT_ARGS[@]}" > "$out"
  if awk '$1 != "koxqos_V" && $5 != 0 { bad = 1 } END { exit !bad }' "$out"; then
    echo "some runs failed (exit status not 0):" >&2
    awk '$5 != 0' "$out" | head -5 >&2
    exit 1
  fi

  echo
  echo "== $title: CPU $CPU; time: median of the rounds' medians; ratio: median of the rounds' ratios =="
  printf '%-34s %10s %12s %12s\n' "program" "time (us)" "page faults" "system calls"
  local name label prog
  for name in koxqos floor floor_static koxqos_V mosquitto_pub; do
    case $name in
      koxqos) label="koxqos sample"; prog=("$KOXQOS" "${KOXQOS_ARGS[@]}") ;;
      floor) label="floor, dynamic"; prog=("$FLOOR" "$CONTROLLER" "$SPOOLER" "${SAMPLE[@]}") ;;
      floor_static) label="floor, static"; prog=("$FLOOR_STATIC" "$CONTROLLER" "$SPOOLER" "${SAMPLE[@]}") ;;
      koxqos_V) label="koxqos -V (no work)"; prog=("$KOXQOS" -V) ;;
      mosquitto_pub) label="mosquitto_pub -q 1 (other work)"; prog=("${MQTT_ARGS[@]:2}") ;;
    esac
    grep -q "^$name " "$out" || continue
    awk -v l="$label" -v t="$(program_median "$name" 3 "" "$out")" \
      -v f="$(program_median "$name" 4 "" "$out")" -v s="$(syscalls "${prog[@]}")" \
      'BEGIN { printf "%-34s %10.1f %12d %12s\n", l, t / 1000, f, s }'
  done
  local dynamic static
  dynamic=$(round_ratio koxqos floor "$out")
  static=$(round_ratio koxqos floor_static "$out")
  awk -v r="$dynamic" -v g="$goal" 'BEGIN {
    printf "koxqos / floor, dynamic: %.2f (goal at most %.2f): %s\n", r, g, r <= g ? "met" : "MISSED" }'
  awk -v r="$static" 'BEGIN { printf "koxqos / floor, static:  %.2f\n", r }'
  if grep -q '^mosquitto_pub ' "$out"; then
    awk -v r="$(round_ratio koxqos mosquitto_pub "$out")" \
      'BEGIN { printf "koxqos / mosquitto_pub:  %.2f (other work, for scale)\n", r }'
  fi
  echo "system calls koxqos makes beyond the dynamic floor's (count name):"
  join -1 2 -2 2 -a 1 -e 0 -o 0,1.1,2.1 \
    <(syscall_names "$KOXQOS" "${KOXQOS_ARGS[@]}" | sort -k 2) \
    <(syscall_names "$FLOOR" "$CONTROLLER" "$SPOOLER" "${SAMPLE[@]}" | sort -k 2) |
    awk '$2 > $3 { printf "  %3d %s\n", $2 - $3, $1 }'
}

# Every locale variable unset; the modes add LANG or not.
MODE_ENV=(env -u LC_ALL -u LANGUAGE -u LC_CTYPE -u LC_NUMERIC -u LC_TIME -u LC_COLLATE
          -u LC_MONETARY -u LC_MESSAGES -u LC_PAPER -u LC_NAME -u LC_ADDRESS
          -u LC_TELEPHONE -u LC_MEASUREMENT -u LC_IDENTIFICATION -u LANG)
BASE_ENV=("${MODE_ENV[@]}")
MODE_ENV=("${BASE_ENV[@]}" LANG=C.UTF-8)
run_mode "LANG=C.UTF-8" utf8 1.40
MODE_ENV=("${BASE_ENV[@]}")
run_mode "LANG unset" unset 1.20
