#!/usr/bin/env bash
# The system's main job on this one machine: the three senders post a QoS
# definition, QoS samples (a plain one, a timed one, one filed under a
# configuration item) and an alarm to stand-in robot services on loopback,
# and for each the script shows what the spooler received and the exit
# code. Then the services stop, and koxqos reports that no spooler answers.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/deps.sh
echo "Building the senders and the stand-in services (build/release)..."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/release --target koxqos koxqosdefinition koxalarm \
  kox_standin kox_show_posts >/dev/null

bin="$repo/build/release/core/robot/tools/cmdline"
standin="$repo/build/release/tools/standin/kox_standin"
work=$(mktemp -d)
standin_pid=""
cleanup() {
  if [[ -n "$standin_pid" ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The robot's root: its local information store holds the robot's device id,
# so that samples and alarms can be filed under configuration items.
export KOX_ROOT="$work/robot"
mkdir -p "$KOX_ROOT/ktlcache"
device_id="D$(printf 'demo-robot127.0.0.1' | md5sum | cut -c1-32 | tr a-f A-F)"
printf '%s' "$device_id" >"$KOX_ROOT/ktlcache/.robot_device_id"

# The stand-in controller and spooler on free loopback ports.
record="$work/frames.jsonl"
"$standin" --controller 0 --spooler 0 --record "$record" \
  --ports-file "$work/ports" --workdir "$KOX_ROOT" --quiet --idle 600 &
standin_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/ports" ]] && grep -q '^spooler ' "$work/ports" && break
  sleep 0.05
done
KOX_CONTROLLER_PORT=$(awk '$1 == "controller" { print $3 }' "$work/ports")
KOX_SPOOLER_PORT=$(awk '$1 == "spooler" { print $3 }' "$work/ports")
if [[ -z "$KOX_CONTROLLER_PORT" || -z "$KOX_SPOOLER_PORT" ]]; then
  echo "the stand-in services did not start" >&2
  exit 1
fi
export KOX_CONTROLLER_PORT KOX_SPOOLER_PORT
echo "Stand-in controller on 127.0.0.1:$KOX_CONTROLLER_PORT," \
  "spooler on 127.0.0.1:$KOX_SPOOLER_PORT; KOX_ROOT=$KOX_ROOT"
echo "Robot device id: $device_id"

# Runs one sender in the work folder (where koxqos keeps its timer files):
# shows the command, what it printed, its exit code and what the spooler
# received meanwhile.
step() {
  local title=$1 program=$2
  shift 2
  local before=0 code=0 out shown=""
  [[ -f "$record" ]] && before=$(wc -l <"$record")
  for arg in "$@"; do
    if [[ "$arg" == *" "* ]]; then shown+=" \"$arg\""; else shown+=" $arg"; fi
  done
  echo
  echo "== $title"
  echo "\$ $program$shown"
  out=$(cd "$work" && "$bin/$program" "$@") || code=$?
  if [[ -n "$out" ]]; then printf '%s\n' "$out" | sed 's/^/  | /'; fi
  echo "  exit code: $code"
  if [[ -f "$record" ]]; then
    "$bin/kox_show_posts" "$record" "$before"
  else
    echo "  (no spooler is running)"
  fi
}

step "A QoS definition" koxqosdefinition -q QOS_DEMO_LATENCY -g QOS_NETWORK \
  -d "Demo latency" -u Milliseconds -s ms
step "A QoS sample" koxqos -q QOS_DEMO_LATENCY -s demo-host -t loopback \
  -i 60 -v 12.5
step "A timer begins (nothing is sent)" koxqos -b demo
sleep 1.2
step "The timer ends: the elapsed milliseconds are sent" koxqos -e demo \
  -q QOS_DEMO_LATENCY -s demo-host -t timer -i 60
step "A sample filed under a configuration item" koxqos -q QOS_DISK_USAGE \
  -s demo-host -t /var -i 300 -v 42 -T disk.fs -N /var -M usage
step "An alarm about the same item, printing its message id" koxalarm -i \
  -l 3 -s 1.2 -c disk-var -t disk.fs -n /var -m usage "disk /var is 42% full"

echo
echo "== Stopping the stand-in services"
kill "$standin_pid"
wait "$standin_pid" 2>/dev/null || true
standin_pid=""
rm -f "$record"
step "A QoS sample with no spooler answering" koxqos -D 1 \
  -q QOS_DEMO_LATENCY -s demo-host -t loopback -i 60 -v 1
