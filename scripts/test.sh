#!/usr/bin/env bash
# Runs every test: rustfmt and clippy (warnings denied) over the workspace and the benchmarks,
# rustdoc (warnings denied), the engine's C++ unit tests (g++ and clang++, both under
# AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors), the corpus check (every
# struct, enum and union of real Rust sources parses), a reproducible fuzzing run (fixed seed and
# input count), the engine built without exceptions, a clang++ build of the derive crate, and the
# workspace's Rust tests (derives used for real, compile-fail snapshots, the edition matrix, and
# the real-server tests against a throwaway PostgreSQL server from scripts/pg.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh

build=${TARVEL_BUILD_DIR:-$root/target/cmake}

# On CI the checkout is thrown away after one run: no incremental compilation caches, and each
# step's build output is deleted once the step has passed (the prune calls below), so that the
# disk the run needs at its peak is the largest step's, not the sum of all of them.
if [ "${CI:-}" = true ]; then
  export CARGO_INCREMENTAL=0
fi
prune() {
  if [ "${CI:-}" = true ]; then
    rm -rf "$@"
  fi
}
# Every C++ build below (corpus checker and fuzz target included) treats warnings as errors.
export TARVEL_WERROR=ON

echo "== rustfmt"
cargo fmt --all --check

echo "== clippy, warnings denied"
cargo clippy --workspace --all-targets --all-features --quiet -- -D warnings

echo "== rustdoc, warnings denied (broken intra-doc links, malformed examples)"
RUSTDOCFLAGS="-D warnings" cargo doc --workspace --no-deps --all-features --quiet

# The benchmarks are cargo workspaces of their own, which the two commands above never see: the
# run-time benchmark (bench/runtime), the client benchmark (bench/client) and the build benchmark
# (bench/). Of the build benchmark, the
# yardstick derive is linted; the replaying derive and the user crates build sources that
# scripts/bench.sh generates, so they are only format-checked. Build output goes to
# target/bench-<name>.
echo "== rustfmt and clippy: the benchmarks"
cargo fmt --manifest-path bench/runtime/Cargo.toml --check
CARGO_TARGET_DIR="$root/target/bench-runtime" \
  cargo clippy --manifest-path bench/runtime/Cargo.toml --all-targets --quiet -- -D warnings
cargo fmt --manifest-path bench/Cargo.toml -p tarvel-yardstick -p tarvel-replay --check
CARGO_TARGET_DIR="$root/target/bench-derives" \
  cargo clippy --manifest-path bench/Cargo.toml -p tarvel-yardstick --all-targets --quiet -- -D warnings
# The client benchmark (bench/client): our two contenders and their shared harness; the sqlx
# contender is left to scripts/bench-client.sh, which builds it.
cargo fmt --manifest-path bench/client/Cargo.toml -p bench-client-common -p bench-client-ours \
  -p bench-client-ours-async -p bench-client-sqlx --check
CARGO_TARGET_DIR="$root/target/bench-client-lint" \
  cargo clippy --manifest-path bench/client/Cargo.toml -p bench-client-common -p bench-client-ours \
  -p bench-client-ours-async --all-targets --all-features --quiet -- -D warnings
prune "$root/target/bench-runtime" "$root/target/bench-derives" "$root/target/bench-client-lint"

echo "== engine unit tests: g++, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S tarvel-derive -B "$build/gcc-asan" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug \
  -DTARVEL_SANITIZE=ON -DTARVEL_WERROR=ON >/dev/null
cmake --build "$build/gcc-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build/gcc-asan" --output-on-failure -j "$jobs"
prune "$build/gcc-asan"

echo "== engine unit tests: clang++, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S tarvel-derive -B "$build/clang-asan" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DTARVEL_SANITIZE=ON -DTARVEL_WERROR=ON >/dev/null
cmake --build "$build/clang-asan" -j "$jobs"
ctest --test-dir "$build/clang-asan" --output-on-failure -j "$jobs"
prune "$build/clang-asan"

echo "== corpus: every struct, enum and union in the dependencies' (and std's) sources parses"
bash scripts/corpus.sh
prune "$build/corpus"

# A fixed seed and input count, so that a failure here is the same failure on the next run;
# scripts/fuzz.sh without --runs is the longer, random campaign.
echo "== fuzzing the engine (source text -> lexer -> both derives): 600000 inputs from seed 1"
bash scripts/fuzz.sh --runs 600000 --seed 1
prune "$build/fuzz" "$build/fuzz-fixed"

echo "== engine library without exceptions"
cmake -S tarvel-derive -B "$build/noexcept" -DCMAKE_CXX_COMPILER=g++ -DTARVEL_NO_EXCEPTIONS=ON \
  -DTARVEL_TESTS=OFF -DTARVEL_WERROR=ON >/dev/null
cmake --build "$build/noexcept" -j "$jobs" --target tarvel_engine
prune "$build/noexcept"

echo "== derive crate built with clang++, warnings as errors"
CXX=clang++ CXXFLAGS=-Werror CARGO_TARGET_DIR="$root/target/clang" cargo build -p tarvel-derive --quiet
prune "$root/target/clang"

# The published crates as users get them: each package holds what its build needs (the derive's
# without its tests, golden files and tools), and builds on its own, the runtime with the derive
# taken from the packaged one.
echo "== cargo package of tarvel-derive and tarvel-types, each verified"
# Cargo verifies each package against a local registry whose sources it unpacks once per
# name and version and then reuses, so a rerun in the same checkout would build the sources of
# an earlier run: drop those copies of our own packages first.
rm -rf "${CARGO_HOME:-$HOME/.cargo}"/registry/src/-*/tarvel-derive-0.1.0 \
  "${CARGO_HOME:-$HOME/.cargo}"/registry/src/-*/tarvel-types-0.1.0
cargo package -p tarvel-derive -p tarvel-types --allow-dirty --all-features --quiet
prune "$root/target/package"

echo "== Rust tests, the real-server ones against a throwaway PostgreSQL server"
pg_env=$(bash scripts/pg.sh start)
eval "$pg_env"
trap 'bash scripts/pg.sh stop "$TARVEL_PG_DIR"' EXIT
cargo test --workspace --all-features
