#!/usr/bin/env bash
# run_fuzzer.sh replay <fuzzer> <seed folder> <regression folder>
#   Runs the target once on every seed input and every input kept in the
#   regression folder (inputs that once crashed it).
# run_fuzzer.sh runs <fuzzer> <seed folder> <regression folder> <runs>
#   Fuzzes for a fixed number of runs from a fixed seed, starting from those
#   inputs in a fixed order: the same work on any machine, however fast.
#   New inputs go to a scratch folder, so the folders in the tree stay as
#   they are; a crash input is left in the working folder, named in the
#   output.
set -euo pipefail
mode=$1 fuzzer=$2 seeds=$3 regressions=$4

# Every input of both folders, in one order on every machine.
inputs=()
for dir in "$seeds" "$regressions"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' file; do
    inputs+=("$file")
  done < <(find "$dir" -type f ! -name '.*' -print0 | LC_ALL=C sort -z)
done

case $mode in
  replay)
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "no inputs to replay"
      exit 0
    fi
    exec "$fuzzer" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}"
    ;;
  runs)
    runs=$5
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # The seed inputs are named one by one (a folder would be read in the
    # file system's order, which differs between machines).
    list=$scratch/seed_inputs
    (IFS=,; printf '%s' "${inputs[*]}") > "$list"
    seed_inputs=()
    [ ${#inputs[@]} -eq 0 ] || seed_inputs=(-seed_inputs=@"$list")
    mkdir "$scratch/corpus"
    # Nothing may depend on time or addresses: no periodic re-reading of the
    # corpus folder, and no mutations from compared values (pointers among
    # them, which differ from run to run). scripts/fuzz.sh uses both.
    status=0
    "$fuzzer" -seed=1 -runs="$runs" -reload=0 -use_cmp=0 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$PWD/$(basename "$fuzzer")-" \
      -print_final_stats=1 "${seed_inputs[@]}" "$scratch/corpus" || status=$?
    if [ $status -ne 0 ]; then
      echo "The crash input above is a fault to mend: keep it in $regressions"
      echo "(scripts/fuzz.sh minimises and keeps the inputs it finds)."
    fi
    exit $status
    ;;
  *)
    echo "usage: $0 replay|runs <fuzzer> <seed folder> <regression folder> [runs]" >&2
    exit 2
    ;;
esac
