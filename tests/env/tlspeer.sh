#!/usr/bin/env bash
# TLS servers whose handshakes a correctly verifying client must refuse.
# One openssl s_server per case, each on 127.0.0.1:
#   tls11      TLS 1.1 only, certificate valid for the exchange  (TLS11_PORT)
#   wronghost  TLS 1.2+, certificate for other.zorv.test from the good CA
#                                                               (WRONGHOST_PORT)
#   foreign    TLS 1.2+, certificate for the exchange's name from an
#              unrelated CA                                     (FOREIGN_PORT)
#   weakcipher TLS 1.2 only, certificate valid for the exchange, but only
#              a CBC suite with SHA-1 (ECDHE-ECDSA-AES128-SHA)  (WEAKCIPHER_PORT)
# Usage: tlspeer.sh start|stop|status [tls11|wronghost|foreign|weakcipher|all] [RUNDIR]
# Needs the certificates from certs.sh (exchange.sh start makes them).
set -euo pipefail
ZORV_ENV_PART=tlspeer
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cmd=${1:-}
which=${2:-all}
env_dir_resolve 0 "${3:-}"
ports_resolve
certs=$ZORV_ENV_DIR/certs
[ "$which" = all ] && kinds="tls11 wronghost foreign weakcipher" || kinds=$which

port_of() {
  case "$1" in
    tls11) echo "$TLS11_PORT" ;;
    wronghost) echo "$WRONGHOST_PORT" ;;
    foreign) echo "$FOREIGN_PORT" ;;
    weakcipher) echo "$WEAKCIPHER_PORT" ;;
    *) die "unknown kind $1" ;;
  esac
}

args_of() {
  case "$1" in
    tls11) echo "-tls1_1 -cipher DEFAULT@SECLEVEL=0 -cert $certs/server.pem -key $certs/server.key" ;;
    wronghost) echo "-no_ssl3 -no_tls1 -no_tls1_1 -cert $certs/wronghost.pem -key $certs/wronghost.key" ;;
    foreign) echo "-no_ssl3 -no_tls1 -no_tls1_1 -cert $certs/foreign.pem -key $certs/foreign.key" ;;
    weakcipher) echo "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA -cert $certs/server.pem -key $certs/server.key" ;;
  esac
}

running() { # kind
  local pid
  pid=$(read_pid "$ZORV_ENV_DIR/tlspeer-$1.pid")
  pid_matches "$pid" "-accept 127.0.0.1:$(port_of "$1")"
}

# Starts the servers of the given kinds side by side, then waits for each.
start_kinds() {
  local kind port pid busy ports=() todo=()
  for kind in "$@"; do
    if running "$kind"; then
      log "$kind already running on 127.0.0.1:$(port_of "$kind")"
    else
      todo+=("$kind"); ports+=("tcp:$(port_of "$kind")")
    fi
  done
  [ ${#todo[@]} -gt 0 ] || return 0
  [ -f "$certs/server.pem" ] || die "no certificates in $certs (run exchange.sh start or certs.sh)"
  busy=$(ports_free "${ports[@]}") || die "in use: $busy"
  for kind in "${todo[@]}"; do
    # -www answers with a status page and never reads stdin
    # shellcheck disable=SC2046
    spawn "$ZORV_ENV_DIR/tlspeer-$kind.log" openssl s_server -quiet -www \
      -accept "127.0.0.1:$(port_of "$kind")" $(args_of "$kind")
    echo "$STARTED_PID" >"$ZORV_ENV_DIR/tlspeer-$kind.pid"
  done
  for kind in "${todo[@]}"; do
    port=$(port_of "$kind")
    pid=$(read_pid "$ZORV_ENV_DIR/tlspeer-$kind.pid")
    if ! wait_until 3 listening "$port"; then
      cat "$ZORV_ENV_DIR/tlspeer-$kind.log" >&2 || true
      for k in "${todo[@]}"; do stop_one "$k"; done
      die "$kind: s_server did not listen on 127.0.0.1:$port"
    fi
    log "$kind listening on 127.0.0.1:$port (pid $pid)"
  done
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_one() {
  local kind=$1 pid
  pid=$(read_pid "$ZORV_ENV_DIR/tlspeer-$kind.pid")
  [ -n "$pid" ] || return 0
  stop_group "$pid" "-accept 127.0.0.1:"
  rm -f "$ZORV_ENV_DIR/tlspeer-$kind.pid"
}

write_env() {
  {
    running tls11 && echo "TLS11_PORT=$TLS11_PORT"
    running wronghost && echo "WRONGHOST_PORT=$WRONGHOST_PORT"
    running foreign && echo "FOREIGN_PORT=$FOREIGN_PORT"
    running weakcipher && echo "WEAKCIPHER_PORT=$WEAKCIPHER_PORT"
    true
  } >"$ZORV_ENV_DIR/tlspeer.env"
  env_merge
}

case "$cmd" in
  # shellcheck disable=SC2086
  start) start_kinds $kinds; write_env ;;
  stop) for k in $kinds; do stop_one "$k"; done; write_env ;;
  status)
    rc=0
    for k in $kinds; do
      if running "$k"; then echo "$k: running on 127.0.0.1:$(port_of "$k")"; else echo "$k: stopped"; rc=1; fi
    done
    exit $rc ;;
  *) echo "usage: $0 start|stop|status [tls11|wronghost|foreign|weakcipher|all] [RUNDIR]" >&2; exit 2 ;;
esac
