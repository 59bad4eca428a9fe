#!/usr/bin/env bash
# fuzz.sh [seconds] [jobs] [target...]
# Fuzzes every libFuzzer target (or the ones named) for `seconds` each
# (default 600), `jobs` at a time (default: the number of cores), each from a
# fresh random seed, on the sanitizer build of scripts/test.sh (build/asan,
# configured and built here when needed). Each target keeps the inputs it
# found in build/asan/fuzz-work/<target>/corpus for the next run.
#
# A crash (or leak, time-out, memory blow-up) is a fault to mend: its input
# is minimised and left in the target's regression folder,
# <...>/regressions/<set>/ beside its seed folder <...>/corpus/<set>/, which
# ctest replays on every run. Commit it with the mend. The exit status is 1
# when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
build=build/asan

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DKOX_SANITIZE=ON -DKOX_FUZZ=ON -DKOX_BENCH=OFF
fi
cmake "$build" > /dev/null  # writes the list of targets
mapfile -t targets < "$build/fuzz_targets.txt"
if [ $# -gt 0 ]; then
  wanted=" $* "
  picked=()
  for line in "${targets[@]}"; do
    name=${line%%$'\t'*}
    [[ $wanted == *" $name "* ]] && picked+=("$line")
  done
  targets=("${picked[@]}")
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets" >&2; exit 2; }
names=()
for line in "${targets[@]}"; do names+=("${line%%$'\t'*}"); done
cmake --build "$build" -j "$jobs" --target "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Fuzzes one target; on a failure minimises each input it left and keeps it
# in the regression folder. Returns 1 when the target failed.
fuzz_one() {
  local name=$1 program=$2 seeds=$3 regressions=$4
  local work=$build/fuzz-work/$name
  mkdir -p "$work/corpus" "$work/found"
  rm -f "$work/found/"*
  local dirs=("$work/corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  [ -d "$regressions" ] && dirs+=("$regressions")
  local status=0
  "$program" -seed="$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/found/" -print_final_stats=1 "${dirs[@]}" \
    > "$work/log" 2>&1 || status=$?
  local found=("$work/found/"*)
  [ -e "${found[0]}" ] || { [ $status -eq 0 ] && return 0; }
  mkdir -p "$regressions"
  local input kept
  for input in "${found[@]}"; do
    [ -e "$input" ] || continue
    kept=$regressions/$(basename "$input")
    if ! "$program" -minimize_crash=1 -max_total_time=60 -timeout=10 \
        -exact_artifact_path="$kept" "$input" >> "$work/log" 2>&1 ||
        [ ! -s "$kept" ]; then
      cp "$input" "$kept"
    fi
    echo "$name: input kept in $kept"
  done
  echo "$name: FAILED (status $status), log in $work/log"
  return 1
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
failed=0
running=0
for line in "${targets[@]}"; do
  IFS=$'\t' read -r name program seeds regressions <<< "$line"
  fuzz_one "$name" "$program" "$seeds" "$regressions" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ $failed -eq 0 ]; then
  echo "no failures"
fi
exit $failed
