#!/usr/bin/env bash
# The system's main job on this one machine: the three senders post a QoS
# definition, QoS samples (a plain one, a timed one, one filed under a
# configuration item) and an alarm to stand-in robot services on loopback,
# and for each the script shows what the spooler received (each sampletime
# also as a UTC date) and the exit code. Then the services stop, and koxqos
# reports that no spooler answers.
# Last, the test spooler runs the metric baseline plug-in on koxqos samples:
# an alarm over a threshold, its clear, and a baseline run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/deps.sh
echo "Building the senders and the stand-in services (build/release)..."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/release --target koxqos koxqosdefinition koxalarm \
  kox_standin kox_show_posts spoolhost metricbase >/dev/null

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
spool_pid=""
stop_spool() {
  if [[ -n "$spool_pid" ]]; then
    kill "$spool_pid" 2>/dev/null || true
    wait "$spool_pid" 2>/dev/null || true
    spool_pid=""
  fi
}
trap 'stop_spool; cleanup' EXIT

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

# Copies its input, each sampletime (seconds since 1970) followed by its UTC
# date.
with_dates() {
  local line sep seconds
  while IFS= read -r line; do
    if [[ $line =~ sampletime(=|[[:space:]]+)([0-9]+) ]]; then
      sep=${BASH_REMATCH[1]}
      seconds=${BASH_REMATCH[2]}
      line=${line/"sampletime$sep$seconds"/"sampletime$sep$seconds ($(date -u -d "@$seconds" '+%Y-%m-%d %H:%M:%S UTC'))"}
    fi
    printf '%s\n' "$line"
  done
}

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
    "$bin/kox_show_posts" "$record" "$before" | with_dates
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
step "A sample filed under a configuration item" koxqos -q QOS_DEMO_DISK \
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

# The metric baseline plug-in in the test spooler: koxqos samples pass
# through it, a sample over the threshold raises an alarm and the next one
# clears it, and the first baseline run (here after 60 units of 100 ms)
# sends the QoS baselines of the hour that just ended.
echo
echo "== The metric baseline plug-in (metricbase) in the test spooler"
# The tests' configuration fixture, as it is: the probe koxqos, QOS_CPU.
mkdir -p "$KOX_ROOT/robot"
cp testsupport/fixtures/metricbase.cfg "$KOX_ROOT/robot/metricbase.cfg"
echo "Configuration (testsupport/fixtures/metricbase.cfg: probe koxqos," \
  "QOS_CPU, alarm over 90):"
sed -n '/<cpu>/,/<\/cpu>/p' "$KOX_ROOT/robot/metricbase.cfg" | sed 's/^/  | /'
spool_out="$work/metricbase.txt"
: >"$spool_out"
"$repo/build/release/tools/spoolhost/spoolhost" \
  -p "$repo/build/release/spooler_plugins/metricbase/metricbase.so" \
  -c metricbase.cfg -s setup -u 100 -t "$spool_out" -f "$work/spool_ports" &
spool_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/spool_ports" ]] && break
  sleep 0.05
done
KOX_SPOOLER_PORT=$(awk '$1 == "post" { print $2 }' "$work/spool_ports")
if [[ -z "$KOX_SPOOLER_PORT" ]]; then
  echo "the test spooler did not start" >&2
  exit 1
fi
export KOX_SPOOLER_PORT
echo "Test spooler with metricbase: posts on 127.0.0.1:$KOX_SPOOLER_PORT"

# Shows the messages the spooler delivered after line $1 of its record.
show_delivered() {
  tail -n +"$(($1 + 1))" "$spool_out" | sed -E \
    -e 's/^subject=([A-Z_a-z]+) /  -> \1: /' \
    -e 's/ (pri|origin|koxid|sampletype|samplestdev|samplerate|dev_id)=[^] ]*//g' \
    -e 's/ (suppression|supp_key)=[^] ]*//g' | with_dates
}
# Waits (at most ~5 s) until the record holds $1 lines.
wait_lines() {
  for _ in $(seq 100); do
    (($(wc -l <"$spool_out") >= $1)) && return 0
    sleep 0.05
  done
  return 1
}
sample() {
  local before
  before=$(wc -l <"$spool_out")
  echo
  echo "\$ koxqos -q QOS_CPU -s demo-host -t total -i 60 -v $1" \
    "-T cpu -N demo-host -M usage"
  (cd "$work" && "$bin/koxqos" -q QOS_CPU -s demo-host -t total -i 60 \
    -v "$1" -T cpu -N demo-host -M usage >/dev/null 2>&1) || true
  wait_lines $((before + $2)) || echo "  (nothing more delivered)"
  show_delivered "$before"
}
sample 42 1
sample 48 1
sample 97 2
sample 45 2
echo
echo "Waiting for the first baseline run, forced early by the time unit of" \
  "the test spooler (-u 100: 60 units = 6 s); it carries the baseline of the" \
  "hour that just ended (0 while that hour has no samples)..."
before=$(wc -l <"$spool_out")
for _ in $(seq 200); do
  grep -q QOS_BASELINE "$spool_out" && break
  sleep 0.05
done
show_delivered "$before"
stop_spool
echo
echo "Metrics files kept for the next start:"
ls "$KOX_ROOT/metrics" | sed 's/^/  /'
