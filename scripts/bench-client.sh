#!/usr/bin/env bash
# Client benchmark: the blocking client against sqlx 0.8, asyncpg, psycopg 3, pgx v5, pgbench and
# psql, on one throwaway server, over the Unix socket and loopback TCP (scram-sha-256), every
# workload with every contender, contenders in a rotated order each repeat, medians of per-repeat
# ratios, wall and client CPU time per operation. Prints a markdown table (also written to
# target/bench-client/results-blocking.md or results-async.md, and a dated copy beside it).
#
#   bash scripts/bench-client.sh [REPEATS]          run-time workloads, REPEATS (default 5) rounds
#   bash scripts/bench-client.sh --quick            small sizes, one repeat: a smoke test
#   bash scripts/bench-client.sh --async [REPEATS]  the async clients' workloads (the peers' side:
#                                                   sqlx's pool, streams, psycopg's async mode)
#   bash scripts/bench-client.sh --async-quick      the same, small sizes, one repeat
#   bash scripts/bench-client.sh --build [REPEATS]  cold build of the blocking client against sqlx
#                                                   (fresh target dirs, alternating, -j2 and all
#                                                   cores, REPEATS default 5)
#   TARVEL_SRC=DIR bash scripts/bench-client.sh ...  tarvel from another work tree of the
#                                                   repository (its crates linked beside a copy of
#                                                   the benchmark workspace), for a branch not
#                                                   merged yet
#
# The contenders are built first: the Rust ones in the benchmark's own workspace (bench/client),
# pgx with the Go toolchain (bench/client/go), asyncpg and psycopg (with its C build,
# psycopg-binary) in a virtual environment under target/bench-client. Our contender is left out,
# with the build error shown, while the blocking client does not compile. Everything built and
# written goes under target/bench-client.
set -euo pipefail
# The whole script is one block, read before it runs: editing the file meanwhile cannot change a
# run under way.
{
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/target/bench-client"
bench="$root/bench/client"
mkdir -p "$out"
export CARGO_BUILD_JOBS="${CARGO_BUILD_JOBS:-4}"

mode=run
set=blocking
repeats=5
quick=()
case "${1:-}" in
  --build) mode=build; repeats=${2:-5} ;;
  --quick) quick=(--quick); repeats=1 ;;
  --async) set=async; repeats=${2:-5} ;;
  --async-quick) set=async; quick=(--quick); repeats=1 ;;
  -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) repeats=$1 ;;
esac
[[ "$repeats" =~ ^[0-9]+$ ]] && [ "$repeats" -ge 1 ] || { echo "REPEATS must be a positive number" >&2; exit 2; }

# tarvel from this tree or (TARVEL_SRC=DIR) from another work tree of the repository:
# the benchmark workspace is then copied beside links to that tree's crates.
bench_dir="$bench"
stage=
src=
cleanup() { [ -z "$stage" ] || rm -rf "$stage"; }
trap cleanup EXIT
if [ -n "${TARVEL_SRC:-}" ]; then
  src=$(cd "$TARVEL_SRC" && pwd)
  stage=$(mktemp -d /tmp/tarvel-bench-client.XXXXXX)
  for entry in "$src"/*; do
    case $(basename "$entry") in bench | target) ;; *) ln -s "$entry" "$stage/" ;; esac
  done
  mkdir "$stage/bench"
  cp -r "$bench" "$stage/bench/client"
  bench_dir="$stage/bench/client"
  echo "tarvel from $src" >&2
fi
if [ "$mode" = build ]; then
  # BENCH_BUILDS picks the contenders (build_time.py --contenders), e.g. tarvel+tokio,sqlx.
  python3 "$bench_dir/build_time.py" --repeats "$repeats" --work "$out/build" \
    --contenders "${BENCH_BUILDS:-tarvel,tarvel+derive,sqlx}" \
    --command "${src:+TARVEL_SRC=$src }${BENCH_BUILDS:+BENCH_BUILDS=$BENCH_BUILDS }bash scripts/bench-client.sh --build $repeats"
  cp "$out/build-results.md" "$out/build-results-$(date -u +%Y%m%dT%H%M).md"
  exit 0
fi

# --- the contenders -----------------------------------------------------------------------------
export CARGO_TARGET_DIR="$out/cargo"
echo "building the contenders" >&2
(cd "$bench" && cargo build --release --quiet -p bench-client-sqlx)
contenders=(--contender "sqlx=$CARGO_TARGET_DIR/release/bench-client-sqlx")
# The pipeline and COPY workloads are features of our contender: the widest set that builds is
# taken, so that the other workloads run while the client lacks one of those.
ours_features=none
for features in pipeline,copy pipeline copy ""; do
  if (cd "$bench_dir" && cargo build --release --quiet -p bench-client-ours --features "$features") \
    2>"$out/ours-build-${features:-plain}.log"; then
    ours_features=${features:-plain}
    break
  fi
done
if [ "$ours_features" = none ]; then
  echo "our contender does not build (left out; see $out/ours-build-*.log):" >&2
  grep -m 5 '^error' "$out/ours-build-plain.log" >&2 || tail -n 5 "$out/ours-build-plain.log" >&2
else
  [ "$ours_features" = pipeline,copy ] ||
    echo "our contender built with features '$ours_features' only (see $out/ours-build-pipeline,copy.log)" >&2
  contenders=(--contender "ours=$CARGO_TARGET_DIR/release/bench-client-ours" "${contenders[@]}")
fi
if [ "$set" = async ]; then
  if (cd "$bench_dir" && cargo build --release --quiet -p bench-client-ours-async) \
    2>"$out/ours-async-build.log"; then
    contenders+=(--contender "ours-async=$CARGO_TARGET_DIR/release/bench-client-ours-async")
  else
    echo "our async contender does not build (left out; see $out/ours-async-build.log)" >&2
  fi
fi
(cd "$bench/go" && GOFLAGS=-mod=readonly go build -o "$out/pgx-bench" .)
contenders+=(--contender "pgx=$out/pgx-bench")
venv="$out/venv"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import asyncpg, psycopg' 2>/dev/null; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check \
    'asyncpg>=0.29,<0.33' 'psycopg[binary]>=3.2,<3.4'
fi
contenders+=(--contender "asyncpg=$venv/bin/python $bench/py/asyncpg_bench.py")
contenders+=(--contender "psycopg=$venv/bin/python $bench/py/psycopg_bench.py")

# --- the server ---------------------------------------------------------------------------------
# One throwaway server from scripts/pg.sh (Unix socket, trust for its own user only), given a
# loopback TCP listener on a free port with scram-sha-256 for the benchmark's role and a random
# password: every other connection over TCP is refused.
pg_env=$(bash "$root/scripts/pg.sh" start)
eval "$pg_env"
trap 'bash "$root/scripts/pg.sh" stop "$TARVEL_PG_DIR"; cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
as_server() {
  if [ "$(id -u)" -eq 0 ]; then (cd "$TARVEL_PG_DIR" && runuser -u tarvel-pg -- "$@"); else (cd "$TARVEL_PG_DIR" && "$@"); fi
}
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
data="$TARVEL_PG_DIR/data"
as_server /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -m fast -w -t 60 stop >/dev/null
as_server sh -c "cat >> '$data/postgresql.conf'" <<EOF
listen_addresses = '127.0.0.1'
port = $port
password_encryption = 'scram-sha-256'
EOF
as_server sh -c "cat > '$data/pg_hba.conf'" <<EOF
local all all trust
host bench bench 127.0.0.1/32 scram-sha-256
EOF
as_server /usr/lib/postgresql/15/bin/pg_ctl -D "$data" -l "$TARVEL_PG_DIR/server.log" -w -t 60 start >/dev/null
export PGPORT=$port
psql -X -q -v ON_ERROR_STOP=1 -U postgres -d postgres <<EOF
CREATE ROLE bench LOGIN PASSWORD '$password';
CREATE DATABASE bench OWNER bench;
EOF
echo "loading the data" >&2
psql -X -q -v ON_ERROR_STOP=1 -U bench -d bench <<'EOF'
CREATE TYPE mood AS ENUM ('happy', 'sad', 'ok');
CREATE TYPE pair AS (x int4, label text);
CREATE TABLE point (id int4 PRIMARY KEY, n int4 NOT NULL, name text NOT NULL);
INSERT INTO point SELECT i, 3 * i, 'p' || i FROM generate_series(1, 10000) i;
CREATE TABLE rows5 (id int4 NOT NULL, t text NOT NULL, m mood NOT NULL, c pair NOT NULL,
                    arr int4[] NOT NULL);
INSERT INTO rows5
  SELECT i, 'name-' || i, (ARRAY['happy', 'sad', 'ok']::mood[])[i % 3 + 1],
         ROW(i, 'l' || (i % 100))::pair, ARRAY[i, i + 1, i + 2]
  FROM generate_series(1, 100000) i;
CREATE TABLE ins (LIKE rows5);
VACUUM ANALYZE point, rows5;
EOF
version=$(psql -X -At -U bench -d bench -c 'SHOW server_version')

case $ours_features in
  none) note="tarvel: left out (the blocking client does not build yet)." ;;
  *)
    note="tarvel: $(git -C "${src:-$root}" rev-parse --short HEAD 2>/dev/null || echo '?')"
    [ -z "$(git -C "${src:-$root}" status --porcelain -- tarvel tarvel-types tarvel-derive 2>/dev/null)" ] ||
      note+=" with uncommitted changes"
    [ -z "$src" ] || note+=" of $src"
    [ "$ours_features" = pipeline,copy ] || note+=", built without the workloads it lacks (features: $ours_features)"
    note+="."
    ;;
esac
work="$out/work"
rm -rf "$work"
cmd="bash scripts/bench-client.sh"
case $set-${#quick[@]} in
  blocking-0) cmd+=" $repeats" ;;
  blocking-*) cmd+=" --quick" ;;
  async-0) cmd+=" --async $repeats" ;;
  *) cmd+=" --async-quick" ;;
esac
[ -z "$src" ] || cmd="TARVEL_SRC=$src $cmd"
status=0
TARVEL_BENCH_PASSWORD=$password python3 "$bench/run.py" --set "$set" --repeats "$repeats" "${quick[@]}" \
  --port "$port" --socket "$PGHOST" --user bench --dbname bench --work "$work" --note "$note" \
  --server-version "$version" --command "$cmd" --out "$out/results-$set.md" "${contenders[@]}" ||
  status=$?
cp "$out/results-$set.md" "$out/results-$set-$(date -u +%Y%m%dT%H%M).md"
exit $status
}
