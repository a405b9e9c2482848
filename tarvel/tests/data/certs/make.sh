#!/usr/bin/env bash
# Makes the self-signed certificates the channel-binding tests hash, one per signature algorithm,
# and prints the fingerprint each test expects (openssl's, with the hash channel binding uses).
# Run from anywhere: bash tarvel/tests/data/certs/make.sh; then paste its output into
# tarvel/tests/config_tls.rs.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make() { # name, key options, digest option, hash for the fingerprint
  local name=$1 keyopts=$2 digest=$3 hash=$4
  # shellcheck disable=SC2086
  openssl req -x509 -newkey $keyopts -nodes -keyout "$tmp/$name.key" -subj "/CN=$name" \
    -days 36500 $digest -out "$name.pem" 2>/dev/null
  printf '("%s", "%s"),\n' "$name" \
    "$(openssl x509 -in "$name.pem" -noout -fingerprint "-$hash" | cut -d= -f2 | tr -d : | tr A-F a-f)"
}
make rsa-sha256 rsa:2048 -sha256 sha256
make rsa-sha1 rsa:2048 -sha1 sha256
make rsa-sha512 rsa:2048 -sha512 sha512
make rsa-sha224 rsa:2048 -sha224 sha224
make ecdsa-sha384 "ec -pkeyopt ec_paramgen_curve:P-384" -sha384 sha384
make ecdsa-sha256 "ec -pkeyopt ec_paramgen_curve:P-256" -sha256 sha256
make ed25519 ed25519 "" sha256
make rsa-pss "rsa:2048 -sigopt rsa_padding_mode:pss" -sha256 sha256
