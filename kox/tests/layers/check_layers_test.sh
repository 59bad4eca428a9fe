#!/usr/bin/env bash
# The layer check on small trees: each case puts one include line into one
# file of an otherwise clean tree and expects the check to pass or fail.
#
#   check_layers_test.sh CHECK_SCRIPT WORK_DIR
set -euo pipefail
check=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

make_tree() {  # DIR: a clean tree with every data module and header
  mkdir -p "$1/kox/include/kox"
  for m in pds cfg csl log crypto charset timer pdstext status; do
    mkdir -p "$1/kox/src/$m"
    printf '#include "kox/pds.h"\n#include "platform/platform.h"\n' \
      >"$1/kox/src/$m/$m.cc"
  done
  for h in export pds status csl cfg timer log charset pds_text crypto; do
    printf '#include <stdint.h>\n' >"$1/kox/include/kox/$h.h"
  done
}

# expected exit | file (relative to the tree) | line added
cases=(
  '0|kox/src/pds/pds.cc|#include "pds/pds.h"'
  '0|kox/src/cfg/cfg.cc|#include "kox/log.h"'
  '0|kox/src/csl/csl.cc|#include <sys/socket.h>'
  '0|kox/src/log/log.cc|#include "sockets/x.h"'
  '0|kox/src/log/log.cc|// #include "session/session.h" (a comment)'
  '0|kox/src/charset/charset.cc|#include "client/client.h"'
  '0|kox/src/cfg/cfg_c.cc|#include "kox/internal/c_boundary.h"'
  '1|kox/src/pds/pds.cc|#include "session/session.h"'
  '1|kox/src/log/log.h|#include "post/post.h"'
  '1|kox/src/crypto/crypto.cc|  #  include <kox/request.h>'
  '1|kox/src/timer/timer.cc|#include "kox/kox.h"'
  '1|kox/src/status/status.cc|#include "client/client.h"'
  '1|kox/src/charset/charset.cc|#include "kox/qos.h"'
  '1|kox/src/pdstext/pdstext.cc|#include "kox/internal/test_alarm.h"'
  '1|kox/include/kox/log.h|#include "kox/session.h"'
  '1|kox/include/kox/csl.h|#include "kox/client.h"'
)

failures=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$c"
  n=$((n + 1))
  tree="$work/$n"
  make_tree "$tree"
  printf '%s\n' "$line" >>"$tree/$file"
  set +e
  bash "$check" "$tree" 2>"$tree.err"
  got=$?
  set -e
  if [[ $got -ne $expected ]]; then
    echo "case $n ($file: $line): exit $got, expected $expected" >&2
    cat "$tree.err" >&2
    failures=$((failures + 1))
  elif [[ $expected -eq 1 ]] && ! grep -q "^$file:" "$tree.err"; then
    echo "case $n: the message does not name $file" >&2
    cat "$tree.err" >&2
    failures=$((failures + 1))
  fi
done
# A missing module folder is a broken tree, not a pass.
make_tree "$work/missing"
rm -rf "$work/missing/kox/src/timer"
if bash "$check" "$work/missing" 2>/dev/null; then
  echo "a tree without kox/src/timer passed" >&2
  failures=$((failures + 1))
fi
rm -rf "$work"
[[ $failures -eq 0 ]]
