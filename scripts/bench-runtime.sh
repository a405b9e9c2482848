#!/usr/bin/env bash
# Run-time benchmark of tarvel_types (release mode): each runtime function and the derived
# codecs against hand-written equivalents, alternating, 11 rounds, medians; then the
# allocations per encode and decode, counted by a global allocator.
#
#   bash scripts/bench-runtime.sh [FILTER]     cases whose name contains FILTER (default: all)
#   bash scripts/bench-runtime.sh --base REV [FILTER]
#                                              the same harness against tarvel_types as of git
#                                              revision REV (no array cases), for a before/after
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
  echo "tarvel_types as of $(git -C "$root" rev-parse --short "$rev")" >&2
  cd "$tmp/bench/runtime"
  exec cargo run --release --quiet --features base -- "$@"
fi

cd "$root/bench/runtime"
exec cargo run --release --quiet -- "$@"
