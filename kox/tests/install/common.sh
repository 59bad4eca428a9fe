# shellcheck shell=bash
# Pieces check_install.sh and check_switches.sh share; sourced, not run.

# start_work NAME DIR: empties DIR for the check NAME and sets `work` (its
# absolute path) and `log` (where run writes).
start_work() {
  check_name=$1
  rm -rf "$2"
  mkdir -p "$2"
  work=$(cd "$2" && pwd)
  log="$work/log"
  : >"$log"
}

# fail MESSAGE...: says what failed, shows the end of the log and stops.
fail() {
  echo "$check_name: $*" >&2
  tail -n 80 "$log" >&2
  exit 1
}

# run COMMAND...: runs it with its output in the log; fails when it fails.
run() {
  echo "+ $*" >>"$log"
  "$@" >>"$log" 2>&1 || fail "failed: $*"
}
