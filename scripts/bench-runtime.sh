#!/usr/bin/env bash
# Run-time benchmark of tarvel_types (release mode): each runtime function and the derived
# codecs against hand-written equivalents, alternating, 11 rounds, medians; then the
# allocations per encode and decode, counted by a global allocator.
#
#   bash scripts/bench-runtime.sh [FILTER]     cases whose name contains FILTER (default: all)
#   bash scripts/bench-runtime.sh --base REV [FILTER]
#                                              the same harness against tarvel_types as of git
#                                              revision REV (no array cases), for a before/after
#   bash scripts/bench-runtime.sh --instructions FILTER [CALLS]
#                                              instructions per call of each contender of the
#                                              cases matching FILTER (name one case), counted
#                                              by valgrind's callgrind over CALLS calls (1000):
#                                              exact where the clock is noisy
#
# The benchmark is its own cargo workspace (bench/runtime), so `cargo test --workspace`
# never builds it. Build output goes to target/bench-runtime.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CARGO_TARGET_DIR="$root/target/bench-runtime"
export CARGO_BUILD_JOBS="${CARGO_BUILD_JOBS:-4}"

if [ "${1:-}" = "--base" ]; then
  rev=$2
  shift 2
  tmp=$(mktemp -d /tmp/tarvel-bench-base.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  git -C "$root" archive "$rev" tarvel-types tarvel-derive Cargo.toml Cargo.lock | tar -x -C "$tmp"
  mkdir -p "$tmp/bench"
  cp -r "$root/bench/runtime" "$tmp/bench/runtime"
  rm -rf "$tmp/bench/runtime/target"
  # The cases of the newer conversions (feature values) need tarvel_types features that an
  # older runtime lacks, and cargo checks every feature a manifest names: leave them out.
  sed -i '/"tarvel-types\//d' "$tmp/bench/runtime/Cargo.toml"
  echo "tarvel_types as of $(git -C "$root" rev-parse --short "$rev")" >&2
  cd "$tmp/bench/runtime"
  exec cargo run --release --quiet --no-default-features --features base -- "$@"
fi

cd "$root/bench/runtime"
if [ "${1:-}" = "--instructions" ]; then
  filter=${2:?usage: --instructions FILTER [CALLS]}
  calls=${3:-1000}
  cargo build --release --quiet
  bin="$CARGO_TARGET_DIR/release/tarvel-bench-runtime"
  tmp=$(mktemp -d /tmp/tarvel-bench-count.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  declare -A per_call
  for who in ours hand; do
    # Only what `counted_calls` runs is counted: the set-up of the cases is not.
    valgrind --tool=callgrind --callgrind-out-file="$tmp/$who" \
      --toggle-collect='*counted_calls*' "$bin" --count "$who" "$calls" "$filter" >/dev/null 2>"$tmp/$who.err" ||
      { cat "$tmp/$who.err" >&2; exit 1; }
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$tmp/$who")
    per_call[$who]=$(awk -v t="$total" -v n="$calls" 'BEGIN { printf "%.1f", t / n }')
  done
  awk -v o="${per_call[ours]}" -v h="${per_call[hand]}" -v f="$filter" \
    'BEGIN { printf "%s: ours %s, hand %s instructions per call, %.3fx\n", f, o, h, o / h }'
  exit 0
fi
exec cargo run --release --quiet -- "$@"
