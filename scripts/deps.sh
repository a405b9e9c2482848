#!/usr/bin/env bash
# Installs what the tests need and the machine lacks, and only that: rustfmt and clippy (with
# rustup), CMake, GoogleTest's sources, clang with its sanitizer runtimes, PostgreSQL 15 for the
# real-server tests and openssl for their TLS certificates (with apt-get, without recommended
# packages, when run as root; otherwise says what to install). Says what it installs; installs
# nothing when nothing is missing.
set -euo pipefail

for pair in fmt:rustfmt clippy:clippy; do
  if ! cargo "${pair%%:*}" --version >/dev/null 2>&1; then
    if ! command -v rustup >/dev/null 2>&1; then
      echo "cargo ${pair%%:*} is missing: install the toolchain's ${pair#*:} component" >&2
      exit 1
    fi
    echo "deps: installing the toolchain component ${pair#*:} (rustup)" >&2
    rustup component add "${pair#*:}"
  fi
done

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/src/googletest/CMakeLists.txt ] || [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || missing+=(googletest libgtest-dev)
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
[ -x /usr/lib/postgresql/15/bin/pg_ctl ] || missing+=(postgresql)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (install them with apt-get, or run this script as root)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]} (apt-get, without recommended packages)" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
