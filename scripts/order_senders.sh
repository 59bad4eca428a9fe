#!/usr/bin/env bash
# Writes core/robot/tools/cmdline/senders.order, the order in which lld lays
# out the functions and data of the static senders: what short runs of
# koxqos, koxqosdefinition and koxalarm touch (posts to a stand-in, with
# LANG=C.UTF-8 and with LANG unset, and -V), in the order they first touch
# it, so that a run touches as few pages as it can (see the senders'
# CMakeLists.txt). The functions come from callgrind profiles, the data
# from lackey's memory traces; both are valgrind tools. Run it again when
# the senders' start-up or post path changed, and commit the file.
#
# Usage: scripts/order_senders.sh
# Settings (environment): BUILD (build folder, default build/release), JOBS
# (parallel build jobs, default 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
WORK=$(mktemp -d)
STANDIN_PID=""
ORDER="$ROOT/core/robot/tools/cmdline/senders.order"

# shellcheck source=scripts/bench_lib.sh
source "$ROOT/scripts/bench_lib.sh"

cleanup() {
  stop_process "$STANDIN_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

need_packages valgrind binutils python3
need_tools valgrind nm python3

echo "Building the senders in $BUILD ..."
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ > "$WORK/cmake.log" 2>&1 ||
  { cat "$WORK/cmake.log"; exit 1; }
cmake --build "$BUILD" -j "${JOBS:-4}" --target koxqos koxqosdefinition koxalarm \
  kox_standin > "$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log"; exit 1; }
BIN="$BUILD/core/robot/tools/cmdline"
if readelf -l "$BIN/koxqos" | grep -q 'program interpreter'; then
  echo "the senders are not linked static (KOX_STATIC_SENDERS=OFF?): nothing to order" >&2
  exit 1
fi

"$BUILD/tools/standin/kox_standin" --controller 0 --spooler 0 --ports-file "$WORK/ports" \
  --quiet --workdir "$WORK" &
STANDIN_PID=$!
export KOX_CONTROLLER_PORT KOX_SPOOLER_PORT KOX_ROOT="$WORK"
KOX_CONTROLLER_PORT=$(standin_port controller 200)
KOX_SPOOLER_PORT=$(standin_port spooler 200)
if [ -z "$KOX_CONTROLLER_PORT" ] || [ -z "$KOX_SPOOLER_PORT" ]; then
  echo "the stand-in did not start" >&2
  exit 1
fi

LOCALE_VARS=(-u LC_ALL -u LANGUAGE -u LC_CTYPE -u LC_NUMERIC -u LC_TIME -u LC_COLLATE
             -u LC_MONETARY -u LC_MESSAGES -u LANG)
# trace NAME PROGRAM ARGS...: profiles and memory traces of one run in each
# locale setting.
trace() {
  local name=$1 mode
  shift
  for mode in utf8 unset; do
    local env=(env "${LOCALE_VARS[@]}")
    [ "$mode" = utf8 ] && env+=(LANG=C.UTF-8)
    "${env[@]}" valgrind --tool=callgrind --demangle=no \
      --callgrind-out-file="$WORK/$name.$mode.cg" "$@" > /dev/null 2>&1 || true
    "${env[@]}" valgrind --tool=lackey --trace-mem=yes \
      --log-file="$WORK/$name.$mode.lk" "$@" > /dev/null 2>&1 || true
  done
}

# order PROGRAM NAME...: the names of the runs NAME of PROGRAM, appended.
order() {
  local program=$1 name profiles=() logs=()
  shift
  for name in "$@"; do
    profiles+=("$WORK/$name".*.cg)
    logs+=("$WORK/$name".*.lk)
  done
  python3 "$ROOT/scripts/order_symbols.py" "$program" "${profiles[@]}" -- "${logs[@]}" \
    >> "$WORK/order"
}

echo "Tracing the senders' runs ..."
trace qos "$BIN/koxqos" -q QOS_BENCH -s bench -t loopback -i 60 -v 1
trace qos_version "$BIN/koxqos" -V
trace definition "$BIN/koxqosdefinition" -q QOS_BENCH -g QOS_MACHINE -d Bench \
  -u Percent -s %
trace alarm "$BIN/koxalarm" -l 1 "bench alarm"

: > "$WORK/order"
order "$BIN/koxqos" qos qos_version
order "$BIN/koxqosdefinition" definition
order "$BIN/koxalarm" alarm
{
  echo "# The static senders' layout: made by scripts/order_senders.sh; do not edit."
  awk '!seen[$0]++' "$WORK/order"
} > "$ORDER"
echo "wrote $(($(wc -l < "$ORDER") - 1)) names to ${ORDER#"$ROOT"/}"
