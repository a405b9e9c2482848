#!/usr/bin/env bash
# Rewrites the golden expansions: for every tarvel-derive/tests/golden/NAME.rs, the files
# NAME.tosql, NAME.fromsql and NAME.spans that the golden test compares against. Run it after an
# intended change to what the derives emit, and read the diff before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARVEL_BUILD_DIR:-$(pwd)/target/cmake}/golden
cmake -S tarvel-derive -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DTARVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target tarvel-expand >/dev/null
"$build/tarvel-expand" --bless tarvel-derive/tests/golden
