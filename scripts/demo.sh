#!/usr/bin/env bash
# The system's main job on this one machine. For now: build a PDS, queue it
# in a record file and read it back.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target pds_queue_demo >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/release/examples/pds_queue_demo "$work/queue.pds"
