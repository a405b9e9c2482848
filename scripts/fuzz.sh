#!/usr/bin/env bash
# Builds the engine's libFuzzer target (clang++, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs it: source bytes -> lexer -> both derives. Two modes:
#
#   scripts/fuzz.sh [SECONDS] [LIBFUZZER-OPTION...]      a random campaign, default 600 seconds,
#                                                        e.g. scripts/fuzz.sh 3600 -max_len=20000
#   scripts/fuzz.sh --runs N [--seed S]                  a reproducible run (what scripts/test.sh does)
#
# The random campaign keeps its growing corpus in $TARVEL_BUILD_DIR/fuzz-work/corpus (seeded from
# tarvel-derive/tests/fuzz/corpus), so each campaign starts where the last one ended; FUZZ_JOBS
# (default 1) runs that many fuzzing processes in parallel (libFuzzer's fork mode).
#
# The reproducible run executes exactly N inputs in one process from seed S (default 1), starting
# from the committed seed corpus alone, with address-space randomisation turned off (the fuzzer
# records compared values, and pointers are among them): the same sources, N and S give the same
# inputs in the same order. Its work directory $TARVEL_BUILD_DIR/fuzz-fixed is emptied first.
#
# A crashing, leaking or hanging input is written to the work directory's artifacts/ and makes the
# script exit nonzero. Reproduce one with `$TARVEL_BUILD_DIR/fuzz/fuzz_derive FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${TARVEL_BUILD_DIR:-$root/target/cmake}
fuzz_dir=$root/tarvel-derive/tests/fuzz

runs=
seed=1
seconds=600
if [ "${1:-}" = --runs ]; then
  runs=${2:?usage: fuzz.sh --runs N [--seed S]}
  shift 2
  if [ "${1:-}" = --seed ]; then
    seed=${2:?usage: fuzz.sh --runs N [--seed S]}
    shift 2
  fi
  [ $# -eq 0 ] || { echo "usage: fuzz.sh --runs N [--seed S]" >&2; exit 2; }
  # libFuzzer reads seed 0 as "pick one at random".
  [ "$seed" -gt 0 ] || { echo "the seed must be a positive number" >&2; exit 2; }
elif [ $# -gt 0 ]; then
  seconds=$1
  shift
fi

cmake -S tarvel-derive -B "$build/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_FUZZ=ON -DTARVEL_TESTS=OFF -DTARVEL_WERROR="${TARVEL_WERROR:-OFF}" >/dev/null
cmake --build "$build/fuzz" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_derive

common=(-dict="$fuzz_dir/rust.dict" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
status=0
if [ -n "$runs" ]; then
  work=$build/fuzz-fixed
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
  fixed=(setarch "$(uname -m)" -R)
  if ! "${fixed[@]}" true 2>/dev/null; then
    echo "note: address-space randomisation cannot be turned off here; this run may differ from another one" >&2
    fixed=()
  fi
  echo "== fuzzing: $runs inputs from seed $seed"
  (cd "$work/logs" && "${fixed[@]}" "$build/fuzz/fuzz_derive" "$work/corpus" "$fuzz_dir/corpus" \
    "${common[@]}" -seed="$seed" -runs="$runs" -reload=0 -artifact_prefix="$work/artifacts/") ||
    status=$?
else
  work=$build/fuzz-work
  jobs=${FUZZ_JOBS:-1}
  mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
  parallel=()
  if [ "$jobs" -gt 1 ]; then parallel=(-fork="$jobs"); fi
  echo "== fuzzing for ${seconds}s with $jobs process(es)"
  (cd "$work/logs" && "$build/fuzz/fuzz_derive" "$work/corpus" "$fuzz_dir/corpus" \
    "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" \
    "${parallel[@]}" "$@") || status=$?
fi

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
