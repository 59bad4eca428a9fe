#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build with
# g++, then a clang build with AddressSanitizer and UndefinedBehaviorSanitizer
# that also replays and runs each fuzz target a fixed number of times.
# Last, a clang build with ThreadSanitizer runs the tests of the code that
# threads share.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

echo "== normal build (g++) =="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== sanitizer build (clang, ASan + UBSan, fuzzers) =="
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DKOX_SANITIZE=ON -DKOX_FUZZ=ON -DKOX_BENCH=OFF
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== thread sanitizer build (clang, TSan): sessions, requests, posts, items, dispatcher, log =="
# Its own folder, and only the session, request, post, configuration-item
# (with the sixteen threads on one session), dispatcher and log tests with
# what they need: the target kox_tsan_tests, label "tsan". Every test of these runs
# under it; none is skipped. A race fails its test like any other fault.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DKOX_TSAN=ON -DKOX_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target kox_tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L tsan -j "$jobs" --output-on-failure
