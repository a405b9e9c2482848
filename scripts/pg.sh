#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server for the real-server tests: a fresh cluster in a new directory under
# /tmp, run by an unprivileged user (the system user tarvel-pg when run as root, else the current
# user). It listens on a Unix socket in a directory that only that user and root can enter, where
# trust authentication lets the superuser in, and on 127.0.0.1 (TCP, never another address) on a
# free port, where every user needs a password or a certificate. TLS is on, with a certificate
# issued by a throwaway CA made at start (openssl; installed with apt-get when missing and run as
# root). Every password is random, made at start.
#
#   pg_env=$(bash scripts/pg.sh start) && eval "$pg_env"
#                              starts a server and prints one export line (below)
#   bash scripts/pg.sh stop DIR   stops the server in DIR and removes DIR
#   bash scripts/pg.sh run CMD... starts a server, runs CMD with those variables set, always stops it
#
# The variables of the export line:
#   PGHOST, PGPORT, PGUSER, PGDATABASE  for psql: the socket directory, the port (the same number for
#                              the socket and TCP), the superuser postgres and its database
#   TARVEL_PG=1, TARVEL_PG_DIR the server's directory
#   TARVEL_PG_TCP_HOST, TARVEL_PG_TCP_PORT
#                              the TCP listener: 127.0.0.1 and the port; TLS is offered there
#                              (the certificate names localhost and 127.0.0.1)
#   TARVEL_PG_CA               the CA certificate (PEM) that issued the server's and the client's
#   TARVEL_PG_SCRAM_USER, TARVEL_PG_SCRAM_PASSWORD
#                              a user with a SCRAM-SHA-256 password, scram-sha-256 over TCP (with
#                              or without TLS; SCRAM-SHA-256-PLUS is offered over TLS)
#   TARVEL_PG_MD5_USER, TARVEL_PG_MD5_PASSWORD
#                              a user with an MD5 password, md5 over TCP
#   TARVEL_PG_PASSWORD_USER, TARVEL_PG_PASSWORD_PASSWORD
#                              a user authenticated with the cleartext password method over TCP
#   TARVEL_PG_CERT_USER, TARVEL_PG_CLIENT_CERT, TARVEL_PG_CLIENT_KEY
#                              a user let in over TLS only, by its client certificate (CN = the
#                              user), and that certificate's and key's files (PEM; the key 0600,
#                              owned by the user running this script)
#   TARVEL_PG_SUPER_PASSWORD   the superuser's password: postgres uses scram-sha-256 over TCP
# Over the Unix socket every user is trusted (the socket's directory is private).
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
user=tarvel-pg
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
  local missing=()
  [ -x "$bin/pg_ctl" ] || missing+=(postgresql)
  command -v openssl >/dev/null || missing+=(openssl)
  [ ${#missing[@]} -eq 0 ] && return
  if ! is_root; then
    echo "missing packages: ${missing[*]} (install them with apt-get, or run this as root)" >&2
    exit 1
  fi
  echo "pg.sh: installing ${missing[*]} (apt-get, without recommended packages)" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# A TCP port on 127.0.0.1 that nothing listens on now (another server may still take it before
# ours binds it; start then tries again with another).
free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
    return
  fi
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free TCP port found on 127.0.0.1" >&2
  return 1
}

# A random password of 32 hexadecimal digits: nothing a shell or SQL needs to quote.
random_password() { openssl rand -hex 16; }

# The throwaway CA, the server's certificate (for localhost and 127.0.0.1) and the client's (CN =
# the certificate user). The server's files go to $dir/tls, owned by the server's user; the CA
# certificate and the client's files to $dir/client, owned by the user running this script.
make_certificates() {
  local dir=$1 cert_user=$2
  local ca=$dir/client/ca
  mkdir -m 0700 "$dir/client"
  as_server "$dir" mkdir -m 0700 "$dir/tls"
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=tarvel throwaway test CA" -keyout "$ca.key" -out "$ca.crt" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    # The server's key is made by the server's user: PostgreSQL wants its key file its own.
    as_server "$dir" openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=localhost" -keyout "$dir/tls/server.key" -out "$dir/tls/server.csr"
    as_server "$dir" cat "$dir/tls/server.csr" >"$dir/client/server.csr"
    openssl x509 -req -in "$dir/client/server.csr" -CA "$ca.crt" -CAkey "$ca.key" \
      -CAcreateserial -days 2 -out "$dir/client/server.crt" \
      -extfile <(printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth")
    as_server "$dir" tee "$dir/tls/server.crt" >/dev/null <"$dir/client/server.crt"
    as_server "$dir" tee "$dir/tls/ca.crt" >/dev/null <"$ca.crt"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=$cert_user" -keyout "$dir/client/client.key" -out "$dir/client/client.csr"
    openssl x509 -req -in "$dir/client/client.csr" -CA "$ca.crt" -CAkey "$ca.key" \
      -CAcreateserial -days 2 -out "$dir/client/client.crt" \
      -extfile <(printf '%s\n' "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=clientAuth")
    chmod 0600 "$dir/client/client.key"
    # The CA signs nothing more: its key goes.
    rm -f "$ca.key" "$dir/client/"*.csr "$dir/client/"*.srl "$dir/client/server.crt"
    as_server "$dir" rm -f "$dir/tls/server.csr"
  ) 2>"$dir/openssl.log" || {
    cat "$dir/openssl.log" >&2
    return 1
  }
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
  local scram_user=tarvel_scram md5_user=tarvel_md5 password_user=tarvel_password
  local cert_user=tarvel_cert
  if ! make_certificates "$dir" "$cert_user"; then
    rm -rf "$dir"
    exit 1
  fi
  # Trust on the private socket only; over TCP (127.0.0.1 alone) a password or a certificate.
  as_server "$dir" tee "$dir/data/pg_hba.conf" >/dev/null <<EOF
local   all  all                         trust
hostssl all  $cert_user     127.0.0.1/32  cert
host    all  $scram_user    127.0.0.1/32  scram-sha-256
host    all  $md5_user      127.0.0.1/32  md5
host    all  $password_user 127.0.0.1/32  password
host    all  postgres       127.0.0.1/32  scram-sha-256
EOF
  # The data are thrown away, so nothing needs to reach the disk.
  as_server "$dir" tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/socket'
unix_socket_permissions = 0700
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
ssl_ca_file = '$dir/tls/ca.crt'
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  # Another server may take the free port first: then again with another, a few times.
  local port started=
  for _ in 1 2 3 4 5; do
    port=$(free_port) || break
    echo "port = $port" | as_server "$dir" tee -a "$dir/data/postgresql.conf" >/dev/null
    if as_server "$dir" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
      started=1
      break
    fi
    grep -q "could not bind\|Address already in use" "$dir/server.log" 2>/dev/null || break
  done
  if [ -z "$started" ]; then
    cat "$dir/server.log" >&2 || true
    stop "$dir"
    exit 1
  fi
  local scram_password md5_password password_password super_password
  scram_password=$(random_password)
  md5_password=$(random_password)
  password_password=$(random_password)
  super_password=$(random_password)
  # Through psql's standard input, so that no password shows in a process listing.
  if ! "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" -U postgres -d postgres \
    >/dev/null 2>"$dir/roles.log" <<EOF; then
SET password_encryption = 'scram-sha-256';
ALTER ROLE postgres PASSWORD '$super_password';
CREATE ROLE $scram_user LOGIN PASSWORD '$scram_password';
CREATE ROLE $password_user LOGIN PASSWORD '$password_password';
CREATE ROLE $cert_user LOGIN;
SET password_encryption = 'md5';
CREATE ROLE $md5_user LOGIN PASSWORD '$md5_password';
EOF
    cat "$dir/roles.log" >&2 || true
    stop "$dir"
    exit 1
  fi
  echo "export PGHOST=$dir/socket PGPORT=$port PGUSER=postgres PGDATABASE=postgres TARVEL_PG=1" \
    "TARVEL_PG_DIR=$dir TARVEL_PG_TCP_HOST=127.0.0.1 TARVEL_PG_TCP_PORT=$port" \
    "TARVEL_PG_CA=$dir/client/ca.crt" \
    "TARVEL_PG_SCRAM_USER=$scram_user TARVEL_PG_SCRAM_PASSWORD=$scram_password" \
    "TARVEL_PG_MD5_USER=$md5_user TARVEL_PG_MD5_PASSWORD=$md5_password" \
    "TARVEL_PG_PASSWORD_USER=$password_user TARVEL_PG_PASSWORD_PASSWORD=$password_password" \
    "TARVEL_PG_CERT_USER=$cert_user TARVEL_PG_CLIENT_CERT=$dir/client/client.crt" \
    "TARVEL_PG_CLIENT_KEY=$dir/client/client.key TARVEL_PG_SUPER_PASSWORD=$super_password"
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
