#!/usr/bin/env bash
# The build switches, tried as a distribution sets them:
# - BUILD_TESTING=OFF with koxboss: configures without GoogleTest and
#   without Qt Test, registers no test and has no test target;
# - BUILD_TESTING=OFF, KOX_BUILD_KOXBOSS=OFF, KOX_STATIC_SENDERS=OFF:
#   configures without GoogleTest and without Qt 5, builds (unoptimised, to
#   keep the time down) and installs without koxboss; the installed senders
#   are position-independent programs on the system's shared libraries
#   (koxqos and koxqosdefinition on kox_shared too), and run from the
#   install.
# Quiet unless something fails.
#
#   check_switches.sh SOURCE_DIR WORK_DIR CC CXX GENERATOR
set -euo pipefail
src=$1
work=$2
cc=$3
cxx=$4
generator=$5

# shellcheck source=kox/tests/install/common.sh
source "$(dirname "$0")/common.sh"
start_work check_switches "$work"

common=(-G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0
        -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DKOX_BENCH=OFF -DBUILD_TESTING=OFF
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
# No test registered and no test program among the targets.
check_no_tests() {
  [[ -z $(find "$1" -name CTestTestfile.cmake) ]] ||
    fail "tests registered in ${1#"$work/"}"
  cmake --build "$1" --target help >"$work/targets" 2>>"$log" ||
    fail "no target list for ${1#"$work/"}"
  if grep -E '(^|/)[a-z0-9_]+_test(:| )' "$work/targets" >>"$log"; then
    fail "test programs among the targets of ${1#"$work/"}"
  fi
}

# koxboss without its tests.
run cmake -S "$src" -B "$work/boss" "${common[@]}" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt5Test=ON
check_no_tests "$work/boss"
grep -Eq '(^|/)koxboss(:| )' "$work/targets" || fail "no koxboss target"

# A distribution's build.
build="$work/dist"
run cmake -S "$src" -B "$build" "${common[@]}" -DKOX_BUILD_KOXBOSS=OFF \
    -DKOX_STATIC_SENDERS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt5=ON
check_no_tests "$build"
if grep -Eq '(^|/)(koxboss|kox_standin|spoolhost)(:| )' "$work/targets"; then
  fail "koxboss or a test tool among the targets"
fi
run cmake --build "$build" -j 2
prefix="$work/prefix"
run cmake --install "$build" --prefix "$prefix"
[[ ! -e "$prefix/bin/koxboss" ]] || fail "koxboss installed"
[[ -z $(find "$prefix" -name 'koxboss*') ]] || fail "koxboss files installed"
for sender in koxqos koxqosdefinition koxalarm; do
  program="$prefix/bin/$sender"
  [[ -x "$program" ]] || fail "not installed: bin/$sender"
  readelf -hW "$program" | grep -Eq 'Type: +DYN' ||
    fail "$sender is not position-independent"
  # koxalarm builds the library in (its test-alarm marker is not exported).
  needed='libkox_shared\.so'
  [[ $sender != koxalarm ]] || needed='libssl\.so'
  readelf -dW "$program" | grep -q "NEEDED.*$needed" ||
    fail "$sender does not load ${needed//\\/}"
  run "$program" -V
done

rm -rf "$work"
