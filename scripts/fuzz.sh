#!/usr/bin/env bash
# Builds the engine's libFuzzer target (clang++, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs it for a number of seconds (default 60): source bytes -> lexer -> both derives.
#
#   scripts/fuzz.sh [SECONDS] [LIBFUZZER-OPTION...]      e.g. scripts/fuzz.sh 600 -max_len=20000
#
# FUZZ_JOBS (default 1) runs that many fuzzing processes in parallel (libFuzzer's fork mode).
# The growing corpus lives in $TARVEL_BUILD_DIR/fuzz-work/corpus (seeded from
# tarvel-derive/tests/fuzz/corpus); a crashing, leaking or hanging input is written to
# $TARVEL_BUILD_DIR/fuzz-work/artifacts/ and makes the script exit nonzero. Reproduce one with
# `$TARVEL_BUILD_DIR/fuzz/fuzz_derive FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
jobs=${FUZZ_JOBS:-1}
build=${TARVEL_BUILD_DIR:-$root/target/cmake}
work=$build/fuzz-work
fuzz_dir=$root/tarvel-derive/tests/fuzz

cmake -S tarvel-derive -B "$build/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_FUZZ=ON -DTARVEL_TESTS=OFF >/dev/null
cmake --build "$build/fuzz" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_derive

mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-fork="$jobs"); fi

echo "== fuzzing for ${seconds}s with $jobs process(es)"
status=0
(cd "$work/logs" && "$build/fuzz/fuzz_derive" "$work/corpus" "$fuzz_dir/corpus" \
  -dict="$fuzz_dir/rust.dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${parallel[@]}" "$@") || status=$?

if compgen -G "$work/artifacts/*" >/dev/null; then
  echo "fuzzing found inputs that fail; see $work/artifacts/:" >&2
  ls -l "$work/artifacts/" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the fuzzer exited with status $status" >&2
  exit "$status"
fi
echo "no failures"
