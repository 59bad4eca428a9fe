#!/usr/bin/env bash
# Installs koxboss's own files into a fresh prefix and checks them as a
# desktop would: the program, its menu entry, and the icon the entry names
# at every size, each a PNG of that size in the hicolor theme.
#
#   check_desktop_install.sh BUILD_DIR WORK_DIR SIZE...
set -euo pipefail
build=$1
work=$2
shift 2

fail() {
  echo "check_desktop_install: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work" --component koxboss >"$work/log" 2>&1 ||
  fail "install failed: $(tail -n 20 "$work/log")"

[[ -x "$work/bin/koxboss" ]] || fail "no bin/koxboss"
entry="$work/share/applications/koxboss.desktop"
[[ -f "$entry" ]] || fail "no desktop entry"
grep -qx 'Exec=koxboss' "$entry" || fail "the entry runs no koxboss"
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -n "$icon" && "$icon" != */* ]] || fail "the entry names no theme icon"

# Width and height of a PNG: the first chunk (IHDR) right after the
# 8-byte signature and its 8-byte head.
png_size() {
  local bytes
  bytes=$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')
  echo "$((16#${bytes:0:8}))x$((16#${bytes:8:8}))"
}
for size in "$@"; do
  file="$work/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [[ -f "$file" ]] || fail "no ${size}x${size} icon $icon"
  [[ "$(od -An -c -j1 -N3 "$file" | tr -d ' ')" == PNG ]] ||
    fail "${size}x${size} icon is no PNG"
  [[ "$(png_size "$file")" == "${size}x${size}" ]] ||
    fail "${size}x${size} icon is $(png_size "$file")"
done
rm -rf "$work"
