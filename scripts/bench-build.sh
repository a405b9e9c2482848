#!/usr/bin/env bash
# Measures the derive crate's cold build: a fresh target directory, `cargo build -p tarvel-derive`
# with the given number of jobs (default 2, the smallest machine we build on), repeated RUNS times
# (default 3). Prints each wall-clock time and the best one, in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
runs=${RUNS:-3}
cargo fetch --quiet
best=
for i in $(seq "$runs"); do
  dir=$(mktemp -d)
  start=$(date +%s.%N)
  CARGO_TARGET_DIR="$dir" cargo build -p tarvel-derive --quiet --offline -j "$jobs"
  end=$(date +%s.%N)
  rm -rf "$dir"
  t=$(python3 -c "print(f'{$end - $start:.2f}')")
  echo "run $i: ${t}s"
  if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
done
echo "best cold build of tarvel-derive with -j $jobs: ${best}s"
