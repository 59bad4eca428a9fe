# shellcheck shell=bash
# Pieces the scripts/bench_*.sh share; sourced by them, not run. Expects
# WORK (a scratch folder the script removes) to be set.

# Installs redis-server and redis-tools (Debian packages) when missing.
need_store_tools() {
  if ! command -v redis-server > /dev/null || ! command -v redis-benchmark > /dev/null; then
    need_packages redis-server redis-tools
  fi
}

# need_packages PACKAGE...: installs those Debian packages that are missing.
need_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "Installing ${missing[*]} ..."
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" > "$WORK/apt.log" 2>&1 ||
    { $sudo apt-get update > /dev/null && $sudo apt-get install -y --no-install-recommends "${missing[@]}" > "$WORK/apt.log" 2>&1; } ||
    { cat "$WORK/apt.log"; exit 1; }
}

# need_tools TOOL...: stops with a message when one of them is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "$tool is missing" >&2; exit 1; }
  done
}

# build_release BUILD JOBS TARGET...: configures BUILD as a Release build
# with the benchmarks and builds the targets; shows the log when that fails.
build_release() {
  local build=$1 jobs=$2
  shift 2
  echo "Building $* (Release) in $build ..."
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOX_BENCH=ON > "$WORK/cmake.log" 2>&1 ||
    { cat "$WORK/cmake.log"; exit 1; }
  cmake --build "$build" -j "$jobs" --target "$@" > "$WORK/build.log" 2>&1 ||
    { tail -30 "$WORK/build.log"; exit 1; }
}

# stop_process PID: stops that process, if PID is not empty, and waits for it.
stop_process() {
  if [ -n "$1" ]; then
    kill "$1" 2> /dev/null || true
    wait "$1" 2> /dev/null || true
  fi
}

# port_in FILE NAME TRIES: the loopback port a server wrote for its service
# NAME into FILE ("NAME ADDRESS PORT" lines), waiting up to TRIES times
# 50 ms; empty when it did not come.
port_in() {
  local port="" _
  for _ in $(seq "$3"); do
    port=$(awk -v n="$2" '$1 == n { print $3 }' "$1" 2> /dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  echo "$port"
}

# standin_port NAME TRIES: port_in for the stand-in's $WORK/ports.
standin_port() {
  port_in "$WORK/ports" "$1" "$2"
}

# clock_ns: the clock in nanoseconds, for timing a run from outside; a
# process as small as date costs about a millisecond on either side.
clock_ns() {
  date +%s%N
}

# median: the median of the numbers on standard input, "nan" when none.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
