#!/usr/bin/env bash
# Wall time of one koxqos sample posted to the stand-in spooler, next to:
#   koxqos -V          the same binary doing no work (process start);
#   kox_raw_post       the same two round trips (check-in, post) to the same
#                      stand-in on raw sockets: the floor;
#   mosquitto_pub -q 1 one message to a local mosquitto broker.
# Everything runs on 127.0.0.1. Goals: koxqos within 1.10 times the floor and
# at most 0.50 times mosquitto_pub. Not part of the test suite.
#
#   bash scripts/bench_senders.sh [RUNS]      (default 300 runs each)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
runs=${1:-300}

bash scripts/deps.sh
missing=()
for p in hyperfine mosquitto mosquitto-clients; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

echo "Building (build/release)..."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKOX_BENCH=ON >/dev/null
cmake --build build/release --target koxqos kox_raw_post kox_standin >/dev/null
bin="$repo/build/release/core/robot/tools/cmdline"
standin="$repo/build/release/tools/standin/kox_standin"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # FILE PATTERN: until FILE holds PATTERN (bounded)
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out waiting for $2 in $1" >&2
  return 1
}

"$standin" --controller 0 --spooler 0 --ports-file "$work/ports" --quiet \
  --idle 900 &
pids+=($!)
wait_for "$work/ports" '^spooler '
controller_port=$(awk '$1 == "controller" { print $3 }' "$work/ports")
spooler_port=$(awk '$1 == "spooler" { print $3 }' "$work/ports")
export KOX_CONTROLLER_PORT=$controller_port KOX_SPOOLER_PORT=$spooler_port
export KOX_ROOT="$work"

# A broker of our own on a free loopback port (not the system's service).
broker_port=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    broker_port=$candidate
    break
  fi
done
[[ -n "$broker_port" ]] || { echo "no free port for the broker" >&2; exit 1; }
cat >"$work/mosquitto.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
EOF
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
pids+=($!)
for _ in $(seq 200); do
  mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t bench/ready -m 1 \
    2>/dev/null && break
  sleep 0.05
done

(cd "$work" &&
  hyperfine -N --warmup 20 --runs "$runs" --export-csv "$work/times.csv" \
    -n "koxqos sample" \
    "$bin/koxqos -q QOS_BENCH -s bench -t loopback -i 60 -v 1" \
    -n "koxqos -V" "$bin/koxqos -V" \
    -n "raw floor" "$bin/kox_raw_post $controller_port $spooler_port" \
    -n "mosquitto_pub -q 1" \
    "mosquitto_pub -h 127.0.0.1 -p $broker_port -q 1 -t bench/sample -m 1")

echo
# Ratios of the medians (steadier than means on a busy machine).
awk -F, '
  NR > 1 { mean[$1] = $2 * 1000; median[$1] = $4 * 1000 }
  END {
    n = split("koxqos sample|koxqos -V|raw floor|mosquitto_pub -q 1", names,
              "|")
    printf "%-20s %10s %10s\n", "wall time (ms)", "median", "mean"
    for (i = 1; i <= n; i++)
      printf "%-20s %10.3f %10.3f\n", names[i], median[names[i]],
             mean[names[i]]
    floor = median["koxqos sample"] / median["raw floor"]
    broker = median["koxqos sample"] / median["mosquitto_pub -q 1"]
    printf "koxqos / raw floor:     %.2f (goal 1.10 or less): %s\n", floor,
           floor <= 1.1 ? "met" : "missed"
    printf "koxqos / mosquitto_pub: %.2f (goal 0.50 or less): %s\n", broker,
           broker <= 0.5 ? "met" : "missed"
  }' "$work/times.csv"
