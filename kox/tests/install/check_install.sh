#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and uses the installed tree as
# its users do, running every program it links:
# - C programs on the library through pkg-config (kox_shared; kox_static,
#   also fully static with -static) and through find_package(kox) in a C
#   project (kox::kox_shared; kox::kox_static, also fully static);
# - a bus plug-in built on pipekit (pipekit.pc and kox::pipekit), run by
#   the installed plughost;
# - the installed metricbase plug-in, started by a spooler (the test
#   spooler of the build tree) from where it was installed.
# Fully static links are left out under the sanitizers, which do not link
# that way. Quiet unless something fails.
#
#   check_install.sh BUILD_DIR WORK_DIR CC FLAGS LINK_FLAGS GENERATOR SPOOLHOST
# FLAGS go to every compile and link, LINK_FLAGS to every link.
set -euo pipefail
build=$1
work=$2
cc=$3
flags=$4
link_flags=$5
generator=$6
spoolhost=$7
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=kox/tests/install/common.sh
source "$here/common.sh"
start_work check_install "$work"

# A program linked fully static names no shared library and no loader.
check_fully_static() {
  if readelf -lW "$1" | grep -q INTERP || readelf -dW "$1" | grep -q NEEDED
  then
    fail "not fully static: ${1#"$work/"}"
  fi
}
fully_static=ON
[[ "$flags" == *-fsanitize=* ]] && fully_static=OFF

prefix="$work/prefix"
run cmake --install "$build" --prefix "$prefix"

pc=$(find "$prefix" -name kox_shared.pc -path '*/pkgconfig/*' | head -n 1)
[[ -n "$pc" ]] || fail "no kox_shared.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libkox_shared.so" "$libdir/libkox_static.a" \
         "$libdir/libpipekit.so" "$libdir/kox/plugins/metricbase.so" \
         "$libdir/pkgconfig/kox_static.pc" "$libdir/pkgconfig/pipekit.pc" \
         "$libdir/cmake/kox/kox-config.cmake" \
         "$prefix/include/kox/kox.h" "$prefix/include/pipekit/pipekit.h" \
         "$prefix/bin/koxqos" "$prefix/bin/koxqosdefinition" \
         "$prefix/bin/koxalarm" "$prefix/bin/plughost"; do
  [[ -e "$f" ]] || fail "not installed: ${f#"$prefix/"}"
done
[[ ! -e "$prefix/include/kox/internal" ]] || fail "internal headers installed"
run "$prefix/bin/koxqos" -V
# ether_ntoa is the C library's: the library defines no other.
for lib in "$libdir/libkox_shared.so" "$libdir/libkox_static.a"; do
  if nm --defined-only "$lib" 2>/dev/null | grep -qw ether_ntoa; then
    fail "${lib#"$prefix/"} defines ether_ntoa"
  fi
done

# pkg-config, with the C compiler and flags of the build.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_flags() { pkg-config "$@" || fail "pkg-config $*"; }
# shellcheck disable=SC2046,SC2086
{
  run "$cc" $flags $(pc_flags --cflags kox_shared) -c "$here/consumer.c" \
      -o "$work/consumer.o"
  run "$cc" $flags $link_flags "$work/consumer.o" \
      $(pc_flags --libs kox_shared) "-Wl,-rpath,$libdir" \
      -o "$work/consumer_pc"
  run "$work/consumer_pc"
  run "$cc" $flags $link_flags "$work/consumer.o" \
      $(pc_flags --libs kox_static) -o "$work/consumer_pc_static"
  run "$work/consumer_pc_static"
  if [[ $fully_static == ON ]]; then
    run "$cc" $flags -static "$work/consumer.o" \
        $(pc_flags --static --libs kox_static) -o "$work/consumer_pc_full"
    check_fully_static "$work/consumer_pc_full"
    run "$work/consumer_pc_full"
  fi
  run "$cc" $flags -shared -fPIC "$here/plugin.c" \
      $(pc_flags --cflags --libs pipekit) "-Wl,-rpath,$libdir" \
      -o "$work/plugin_pc.so"
}

# find_package(kox) from a C project of its own.
run cmake -S "$here/consumer" -B "$work/cmake" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags $link_flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    -DKOX_CONSUMER_FULLY_STATIC="$fully_static"
run cmake --build "$work/cmake"
run "$work/cmake/consumer_shared"
run "$work/cmake/consumer_static"
if ldd "$work/cmake/consumer_static" 2>/dev/null | grep -q kox_shared; then
  fail "the static consumer loads kox_shared"
fi
if [[ $fully_static == ON ]]; then
  check_fully_static "$work/cmake/consumer_fully_static"
  run "$work/cmake/consumer_fully_static"
fi

# The plug-ins, run by the installed plughost from a robot folder of its
# own (it logs to robot/plughost.log).
mkdir -p "$work/host/robot"
printf '<setup>\n</setup>\n' >"$work/host/plugin.cfg"
for plugin in "$work/plugin_pc.so" "$work/cmake/consumer_plugin.so"; do
  echo "+ plughost -p $plugin" >>"$log"
  (cd "$work/host" &&
    "$prefix/bin/plughost" -p "$plugin" -c plugin.cfg -s setup) \
    >>"$log" 2>&1 || fail "plughost did not run ${plugin#"$work/"}"
done

# metricbase from the install, in a spooler: it starts (its configuration
# made the metrics folder) and stops in order on SIGTERM.
export KOX_ROOT="$work/root"
mkdir -p "$KOX_ROOT/robot"
printf '<setup>\n</setup>\n' >"$KOX_ROOT/robot/metricbase.cfg"
echo "+ $spoolhost -p $libdir/kox/plugins/metricbase.so" >>"$log"
"$spoolhost" -p "$libdir/kox/plugins/metricbase.so" -c metricbase.cfg \
  -s setup -f "$work/spool_ports" >>"$log" 2>&1 &
spool_pid=$!
for _ in $(seq 200); do
  if [[ -s "$work/spool_ports" ]] || ! kill -0 "$spool_pid" 2>/dev/null; then
    break
  fi
  sleep 0.05
done
kill -TERM "$spool_pid" 2>/dev/null || true
spool_rc=0
wait "$spool_pid" || spool_rc=$?
[[ -s "$work/spool_ports" ]] || fail "the spooler did not start metricbase"
[[ $spool_rc -eq 0 ]] || fail "the spooler with metricbase exited $spool_rc"
[[ -d "$KOX_ROOT/metrics" ]] || fail "metricbase made no metrics folder"

rm -rf "$work"
