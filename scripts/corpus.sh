#!/usr/bin/env bash
# Corpus test: every struct, enum and union in real Rust code must parse with the derive's item
# parser. Builds tools/corpus.cpp (AddressSanitizer + UndefinedBehaviorSanitizer) and runs it over
# the crates in cargo's registry source cache (the workspace's dependencies, fetched first) and the
# standard library's sources when the rust-src component is installed; with --derive, so both
# derives also run on every item that parses and their answers are checked.
#
#   scripts/corpus.sh [DIR...]      (directories given replace the default ones)
#
# Exits nonzero when a file does not lex or an item does not parse. Items in a macro call's input
# that do not parse are listed as notes: that input need not be Rust.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build=${TARVEL_BUILD_DIR:-$root/target/cmake}

cmake -S tarvel-derive -B "$build/corpus" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=ON \
  -DTARVEL_TESTS=OFF -DTARVEL_WERROR="${TARVEL_WERROR:-OFF}" >/dev/null
cmake --build "$build/corpus" -j "$jobs" --target tarvel-corpus

if [ $# -gt 0 ]; then
  dirs=("$@")
else
  cargo fetch --quiet
  dirs=()
  for d in "${CARGO_HOME:-$HOME/.cargo}"/registry/src/*/; do
    [ -d "$d" ] && dirs+=("$d")
  done
  std="$(rustc --print sysroot)/lib/rustlib/src/rust/library"
  if [ -d "$std" ]; then
    dirs+=("$std")
  else
    echo "note: no standard library sources; \`rustup component add rust-src\` adds them to the corpus"
  fi
  if [ ${#dirs[@]} -eq 0 ]; then
    echo "no sources to check: cargo's registry source cache is empty" >&2
    exit 1
  fi
fi

echo "== corpus: ${dirs[*]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/corpus/tarvel-corpus" --derive --quiet "${dirs[@]}"
