#!/usr/bin/env bash
# The speed benchmark: tarvel-derive against a syn + quote derive that emits the same tokens (the
# yardstick in bench/yardstick), against the same user crates with the expansion written out, and
# against a derive that only replays stored expansion text (bench/replay).
#
#   bash scripts/bench.sh [REPEATS]          (default 5; REPEATS >= 5 for figures worth quoting)
#
# Environment: BENCH_JOBS="2 15" (cargo -j values for the builds; default 2 and every core),
# BENCH_ONLY=cold,marginal,check (a subset of the measurements), BENCH_PIN=1 (each timed build
# pinned to cores 0 to J-1 with taskset, so that -jJ has J cores), CXX/CXXFLAGS as for any build.
#
# Prints, with the date and core count, the median ratio of each figure over alternating repeats:
#   - cold build of the derive crate alone (fresh target dir, dev profile), ours vs the yardstick;
#   - marginal build (third-party dependencies built: syn, quote, proc-macro2 for the yardstick;
#     ours has none, and both of its crates are rebuilt), ours vs the yardstick;
#   - `cargo check` after a touch of a user crate with 300 and 2,000 derived items, ours vs the
#     yardstick, and the overhead of ours and of the text replay over the written-out code;
#   - the engine's time per derive (tools/bench_engine.cpp, when present).
# It first checks that the yardstick emits our tokens (bench/yardstick/tests/same_tokens.rs).
# Timings never fail anything; this is no part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
repeats=${1:-5}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${BENCH_JOBS:-"2 $cores"}
only=${BENCH_ONLY:-cold,marginal,check}
build="$root/target/bench/cmake"

echo "== the expander CLI (for the written-out and replayed expansions)"
cmake -S tarvel-derive -B "$build" -DTARVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target tarvel-expand >/dev/null

echo "== user crates: 300 and 2,000 items per contender"
python3 bench/gen.py "$build/tarvel-expand"

echo "== dependencies fetched, so that every timed build runs offline"
cargo fetch --quiet
(cd bench && cargo fetch --quiet)

echo "== the yardstick emits our tokens"
# A yardstick that emits other tokens would compare other work: then nothing is timed.
if ! out=$(cd bench && TARVEL_EXPAND="$build/tarvel-expand" cargo test --quiet -p tarvel-yardstick \
  --test same_tokens 2>&1); then
  echo "$out"
  exit 1
fi
echo "$out" | grep -E "^test result"

echo "== timing ($repeats repeats, -j ${jobs// /, -j}; takes several minutes)"
# shellcheck disable=SC2086
python3 bench/run.py --repeats "$repeats" --jobs $jobs --only "$only"

echo
echo "== engine time per derive"
# Built with the flags build.rs uses for g++ (-Og and two passes of -O1), so that it times the
# engine as shipped: a composite of 10 fields, and of 100 to 100,000 for the linearity
# (microseconds per field).
engine="$root/target/bench/engine"
cmake -S tarvel-derive -B "$engine" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-Og -finline-functions-called-once -ftree-sra" -DTARVEL_TESTS=OFF >/dev/null
cmake --build "$engine" -j 4 --target tarvel-bench-engine >/dev/null
"$engine/tarvel-bench-engine" 10 100 1000 10000 100000
