#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and builds a small C program
# against the installed tree, through pkg-config and through
# find_package(kox) (shared and static), then runs each program. Quiet
# unless something fails.
#
#   check_install.sh BUILD_DIR WORK_DIR CC CXX FLAGS GENERATOR
set -euo pipefail
build=$1
work=$2
cc=$3
cxx=$4
flags=$5
generator=$6
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
log="$work/log"
: >"$log"
fail() {
  echo "check_install: $*" >&2
  tail -n 80 "$log" >&2
  exit 1
}
run() {
  echo "+ $*" >>"$log"
  "$@" >>"$log" 2>&1 || fail "failed: $*"
}

prefix="$work/prefix"
run cmake --install "$build" --prefix "$prefix"

pc=$(find "$prefix" -name kox_shared.pc -path '*/pkgconfig/*' | head -n 1)
[[ -n "$pc" ]] || fail "no kox_shared.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libkox_shared.so" "$libdir/libkox_static.a" \
         "$libdir/cmake/kox/kox-config.cmake" \
         "$prefix/include/kox/kox.h" \
         "$prefix/bin/koxqos" "$prefix/bin/koxqosdefinition" \
         "$prefix/bin/koxalarm"; do
  [[ -e "$f" ]] || fail "not installed: ${f#"$prefix/"}"
done
[[ ! -e "$prefix/include/kox/internal" ]] || fail "internal headers installed"
run "$prefix/bin/koxqos" -V

# pkg-config, with the compiler and flags of the build.
export PKG_CONFIG_PATH="$(dirname "$pc")"
cflags=$(pkg-config --cflags kox_shared) || fail "pkg-config --cflags"
libs=$(pkg-config --libs kox_shared) || fail "pkg-config --libs"
# shellcheck disable=SC2086
run "$cc" $flags $cflags -c "$here/consumer.c" -o "$work/consumer.o"
# shellcheck disable=SC2086
run "$cxx" $flags "$work/consumer.o" $libs "-Wl,-rpath,$libdir" \
    -o "$work/consumer_pc"
run "$work/consumer_pc"

# find_package(kox) from a project of its own.
run cmake -S "$here/consumer" -B "$work/cmake" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags"
run cmake --build "$work/cmake"
run "$work/cmake/consumer_shared"
run "$work/cmake/consumer_static"
if ldd "$work/cmake/consumer_static" 2>/dev/null | grep -q kox_shared; then
  fail "the static consumer loads kox_shared"
fi

rm -rf "$work"
