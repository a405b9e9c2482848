#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server for the real-server tests: a fresh cluster in a new directory under
# /tmp, run by an unprivileged user (the system user tarvel-pg when run as root, else the current
# user) and reachable only through a Unix socket in a directory that only that user and root can
# enter, so trust authentication lets nobody else in.
#
#   pg_env=$(bash scripts/pg.sh start) && eval "$pg_env"
#                              starts a server and prints the export line for psql (PGHOST, PGPORT,
#                              PGUSER, PGDATABASE), TARVEL_PG=1 and TARVEL_PG_DIR, the server's directory
#   bash scripts/pg.sh stop DIR   stops the server in DIR and removes DIR
#   bash scripts/pg.sh run CMD... starts a server, runs CMD with those variables set, always stops it
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
user=tarvel-pg
port=5432
marker=.tarvel-pg

is_root() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as the server's user, from the server's directory (which that user can enter).
as_server() {
  local dir=$1
  shift
  if is_root; then
    (cd "$dir" && runuser -u "$user" -- "$@")
  else
    (cd "$dir" && "$@")
  fi
}

ensure_installed() {
  [ -x "$bin/pg_ctl" ] && return
  if ! is_root; then
    echo "PostgreSQL 15 is missing: install the package postgresql with apt-get, or run this as root" >&2
    exit 1
  fi
  echo "pg.sh: installing postgresql (apt-get, without recommended packages)" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends postgresql >/dev/null
}

start() {
  ensure_installed
  if is_root && ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  fi
  local dir
  dir=$(mktemp -d /tmp/tarvel-pg.XXXXXX)
  touch "$dir/$marker"
  if is_root; then
    chown "$user:" "$dir"
  fi
  if ! as_server "$dir" mkdir -m 0700 "$dir/data" "$dir/socket" ||
    ! as_server "$dir" "$bin/initdb" -D "$dir/data" -U postgres --auth=trust --encoding=UTF8 \
      --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2 || true
    rm -rf "$dir"
    exit 1
  fi
  # Unix socket only; the data are thrown away, so nothing needs to reach the disk.
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
port = $port
unix_socket_directories = '$dir/socket'
unix_socket_permissions = 0700
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  if ! as_server "$dir" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
    cat "$dir/server.log" >&2 || true
    stop "$dir"
    exit 1
  fi
  echo "export PGHOST=$dir/socket PGPORT=$port PGUSER=postgres PGDATABASE=postgres TARVEL_PG=1" \
    "TARVEL_PG_DIR=$dir"
}

stop() {
  local dir=${1:?usage: pg.sh stop DIR}
  if [ ! -f "$dir/$marker" ]; then
    echo "$dir is not a server directory made by pg.sh start" >&2
    exit 1
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    local pid
    pid=$(head -n 1 "$dir/data/postmaster.pid")
    as_server "$dir" "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null ||
      as_server "$dir" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null || true
    # pg_ctl returns once the pid file is gone; the postmaster exits a moment later.
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$dir"
}

run() {
  local pg_env
  pg_env=$(start)
  eval "$pg_env"
  trap 'stop "$TARVEL_PG_DIR"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  "$@"
}

case ${1:-} in
  start) start ;;
  stop) stop "${2:-}" ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: pg.sh run CMD..." >&2; exit 2; }
    run "$@"
    ;;
  *)
    echo "usage: pg.sh start | pg.sh stop DIR | pg.sh run CMD..." >&2
    exit 2
    ;;
esac
