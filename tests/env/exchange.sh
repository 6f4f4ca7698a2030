#!/usr/bin/env bash
# The local exchange for the tests: kamailio on 127.0.0.1 (TLS for phones,
# UDP for sipp), with a fresh test PKI, plus the refusing TLS servers of
# tlspeer.sh.
#
# Usage: exchange.sh start|stop|status|down|up [RUNDIR]
#   RUNDIR: argument, else $ZORV_ENV_DIR, else a new temporary directory
#   (start prints "export ZORV_ENV_DIR=..." on stdout).
#   down/up: kamailio alone stops, and starts again as it was (a fault for
#   the tests: the exchange restarts).
# Settings (environment, all optional):
#   ZORV_ENV_PORT_BASE  first port (default 15060): UDP=base, TLS=base+1,
#                       TLS 1.1 peer=base+2, wrong-host peer=base+3,
#                       foreign-CA peer=base+4, weak-cipher peer=base+5,
#                       sipp=base+10
#   EXCHANGE_UDP_PORT EXCHANGE_TLS_PORT SIPP_PORT TLS11_PORT WRONGHOST_PORT
#   FOREIGN_PORT WEAKCIPHER_PORT  override single ports
#   EXCHANGE_AUTH_CALLS 1 (default): INVITEs from phones over TLS get a 407
#                       challenge; 0: calls are not challenged
#   ZORV_ENV_NO_HOSTS=1 do not touch /etc/hosts
#   ZORV_ENV_CLEAN=1    "stop" also removes the run directory
# Start appends "127.0.0.1 pbx.zorv.test" to /etc/hosts when the name does
# not resolve yet: the engine resolves the exchange's domain with
# getaddrinfo, which reads /etc/hosts (idempotent; needs root).
# Facts for the tests go to RUNDIR/env (KEY=value) and RUNDIR/env.sh.
set -euo pipefail
ZORV_ENV_PART=exchange
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DOMAIN=pbx.zorv.test
# 1001..1009 for registration and the engine's own tests, 1010..1049 for
# the call tests (phones and engines; 1049 is never registered), 1220..1229
# for the hostile-peer tests. Each test has its own users: tests run in
# parallel, and a user registered twice gets every call twice.
USERS="$(seq -s ' ' 1001 1049) $(seq -s ' ' 1220 1229)"
U403=2403 U404=2404 U402=2402 U408=2408 U503=2503 UDROP=2999
SIPP_PREFIX=9
MODPATH=/usr/lib/x86_64-linux-gnu/kamailio/modules/

password_of() { echo "secret$1"; }

kam_pid() {
  local p
  p=$(read_pid "$ZORV_ENV_DIR/kamailio.pid")
  [ -n "$p" ] || p=$(read_pid "$ZORV_ENV_DIR/kamailio.started")
  printf '%s' "$p"
}
kam_running() { pid_matches "$(kam_pid)" "$ZORV_ENV_DIR/kamailio.cfg"; }
kam_ctl() { kamcmd -s "unix:$ZORV_ENV_DIR/kamailio.ctl" "$@"; }
tls_verifies() {
  openssl s_client -connect "127.0.0.1:$EXCHANGE_TLS_PORT" -CAfile "$ZORV_ENV_DIR/certs/ca.pem" \
    -verify_return_error -servername "$DOMAIN" -verify_hostname "$DOMAIN" -brief </dev/null
}
healthy() { kam_running && kam_ctl core.uptime >/dev/null 2>&1 && tls_verifies >/dev/null 2>&1; }

ensure_hosts() {
  [ "${ZORV_ENV_NO_HOSTS:-0}" = 1 ] && return 0
  local addrs
  addrs=$(getent ahostsv4 "$DOMAIN" 2>/dev/null | awk '{print $1}' | sort -u | tr "\n" " ") || true
  if [ -z "$addrs" ]; then
    if [ -w /etc/hosts ]; then
      { [ -z "$(tail -c 1 /etc/hosts)" ] || echo; printf '127.0.0.1 %s\n' "$DOMAIN"; } >>/etc/hosts
      log "added '127.0.0.1 $DOMAIN' to /etc/hosts"
    else
      log "WARNING: $DOMAIN does not resolve and /etc/hosts is not writable"
    fi
  elif [ "$addrs" != "127.0.0.1 " ]; then
    log "WARNING: $DOMAIN resolves to $addrs (expected 127.0.0.1 only)"
  fi
}

write_db() {
  local db=$ZORV_ENV_DIR/db i=1 u
  mkdir -p "$db"
  echo "table_name(str) table_version(int)" >"$db/version"
  echo "subscriber:7" >>"$db/version"
  echo "id(int,auto) username(str) domain(str) password(str)" >"$db/subscriber"
  for u in $USERS; do
    echo "$i:$u:$DOMAIN:$(password_of "$u")" >>"$db/subscriber"
    i=$((i + 1))
  done
}

write_cfg() {
  local d=$ZORV_ENV_DIR auth_define=""
  [ "${EXCHANGE_AUTH_CALLS:-1}" = 1 ] && auth_define="#!define AUTH_CALLS"
  sed -e "s|@DOMAIN@|$DOMAIN|g" -e "s|@RUNDIR@|$d|g" -e "s|@MODPATH@|$MODPATH|g" \
    -e "s|@UDP_PORT@|$EXCHANGE_UDP_PORT|g" -e "s|@TLS_PORT@|$EXCHANGE_TLS_PORT|g" \
    -e "s|@SIPP_PORT@|$SIPP_PORT|g" -e "s|@SIPP_PREFIX@|$SIPP_PREFIX|g" \
    -e "s|@U403@|$U403|g" -e "s|@U404@|$U404|g" -e "s|@U402@|$U402|g" \
    -e "s|@U408@|$U408|g" -e "s|@U503@|$U503|g" -e "s|@UDROP@|$UDROP|g" \
    -e "s|@AUTH_CALLS_DEFINE@|$auth_define|g" \
    "$ZORV_ENV_SRC/kamailio.cfg.in" >"$d/kamailio.cfg"
  cat >"$d/tls.cfg" <<TLS
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
certificate = $d/certs/server.pem
private_key = $d/certs/server.key

[client:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
TLS
}

write_env() {
  local u f=$ZORV_ENV_DIR/exchange.env
  {
    echo "EXCHANGE_DOMAIN=$DOMAIN"
    echo "EXCHANGE_HOST=127.0.0.1"
    echo "EXCHANGE_TLS_PORT=$EXCHANGE_TLS_PORT"
    echo "EXCHANGE_UDP_PORT=$EXCHANGE_UDP_PORT"
    echo "EXCHANGE_CTL=unix:$ZORV_ENV_DIR/kamailio.ctl"
    echo "EXCHANGE_LOG=$ZORV_ENV_DIR/kamailio.log"
    echo "EXCHANGE_AUTH_CALLS=${EXCHANGE_AUTH_CALLS:-1}"
    echo "CA_FILE=$ZORV_ENV_DIR/certs/ca.pem"
    echo "FOREIGN_CA_FILE=$ZORV_ENV_DIR/certs/foreign-ca.pem"
    echo "SERVER_CERT_FILE=$ZORV_ENV_DIR/certs/server.pem"
    echo "SERVER_KEY_FILE=$ZORV_ENV_DIR/certs/server.key"
    echo "WRONGHOST_CERT_FILE=$ZORV_ENV_DIR/certs/wronghost.pem"
    echo "WRONGHOST_KEY_FILE=$ZORV_ENV_DIR/certs/wronghost.key"
    echo "FOREIGN_CERT_FILE=$ZORV_ENV_DIR/certs/foreign.pem"
    echo "FOREIGN_KEY_FILE=$ZORV_ENV_DIR/certs/foreign.key"
    echo "EXCHANGE_USERS=$USERS"
    for u in $USERS; do echo "EXCHANGE_PASSWORD_$u=$(password_of "$u")"; done
    echo "EXCHANGE_USER_403=$U403"
    echo "EXCHANGE_USER_404=$U404"
    echo "EXCHANGE_USER_402=$U402"
    echo "EXCHANGE_USER_408=$U408"
    echo "EXCHANGE_USER_503=$U503"
    echo "EXCHANGE_USER_NOANSWER=$UDROP"
    echo "EXCHANGE_UNKNOWN_USER=1999"
    echo "SIPP_PREFIX=$SIPP_PREFIX"
    echo "SIPP_PORT_PREFIX=$SIPP_PREFIX$SIPP_PREFIX"
    echo "SIPP_PORT=$SIPP_PORT"
  } >"$f"
  env_merge
}

start() {
  env_dir_resolve 1 "${1:-}"
  ports_resolve
  local d=$ZORV_ENV_DIR
  echo "export ZORV_ENV_DIR=$d"
  log "run directory $d"
  ensure_hosts
  if healthy; then
    log "already running (pid $(kam_pid)), TLS 127.0.0.1:$EXCHANGE_TLS_PORT"
  else
    stop_kamailio
    local busy
    busy=$(ports_free "tcp:$EXCHANGE_TLS_PORT" "udp:$EXCHANGE_UDP_PORT") || die "in use: $busy"
    "$ZORV_ENV_SRC/certs.sh" "$d/certs"
    write_db
    write_cfg
    kamailio -c -f "$d/kamailio.cfg" >"$d/kamailio-check.log" 2>&1 || {
      tail -n 30 "$d/kamailio-check.log" >&2; die "kamailio rejects $d/kamailio.cfg"; }
    launch_kamailio
  fi
  write_env
  "$ZORV_ENV_SRC/tlspeer.sh" start all "$d"
}

# Starts kamailio on the files of the run directory and waits until it
# answers.
launch_kamailio() {
  local d=$ZORV_ENV_DIR pid
  spawn "$d/kamailio.log" kamailio -DD -E -f "$d/kamailio.cfg" -Y "$d" -P "$d/kamailio.pid" -m 64 -M 8
  pid=$STARTED_PID
  echo "$pid" >"$d/kamailio.started"
  if ! wait_until 5 healthy; then
    tail -n 40 "$d/kamailio.log" >&2 || true
    stop_kamailio
    die "kamailio did not come up (log: $d/kamailio.log)"
  fi
  log "kamailio up (pid $pid): TLS 127.0.0.1:$EXCHANGE_TLS_PORT, UDP 127.0.0.1:$EXCHANGE_UDP_PORT, domain $DOMAIN"
}

# The ports of the exchange that was started in the run directory.
ports_of_run() {
  local f=$ZORV_ENV_DIR/exchange.env
  [ -f "$f" ] || die "no exchange was started in $ZORV_ENV_DIR"
  EXCHANGE_TLS_PORT=$(sed -n 's/^EXCHANGE_TLS_PORT=//p' "$f")
  EXCHANGE_UDP_PORT=$(sed -n 's/^EXCHANGE_UDP_PORT=//p' "$f")
}

# A fault for the tests: kamailio alone goes away (its connections with it)
# and comes back later on the same ports, certificates, users and
# configuration. Registrations are lost with it, as in a real restart.
down() {
  env_dir_resolve 0 "${1:-}"
  ports_of_run
  stop_kamailio
  log "kamailio stopped (run directory $ZORV_ENV_DIR kept)"
}

up() {
  env_dir_resolve 0 "${1:-}"
  ports_of_run
  if healthy; then
    log "already running (pid $(kam_pid))"
    return 0
  fi
  stop_kamailio
  local busy
  busy=$(ports_free "tcp:$EXCHANGE_TLS_PORT" "udp:$EXCHANGE_UDP_PORT") || die "in use: $busy"
  # the log of the run before goes to kamailio.old.log
  if [ -f "$ZORV_ENV_DIR/kamailio.log" ]; then
    cat "$ZORV_ENV_DIR/kamailio.log" >>"$ZORV_ENV_DIR/kamailio.old.log"
  fi
  launch_kamailio
}

stop_kamailio() {
  local pid
  for pid in $(cat "$ZORV_ENV_DIR/kamailio.started" "$ZORV_ENV_DIR/kamailio.pid" 2>/dev/null | sort -u); do
    stop_group "$pid" "$ZORV_ENV_DIR/kamailio.cfg"
  done
  rm -f "$ZORV_ENV_DIR/kamailio.pid" "$ZORV_ENV_DIR/kamailio.started" "$ZORV_ENV_DIR/kamailio.ctl"
}

stop() {
  env_dir_resolve 0 "${1:-}"
  ports_resolve
  "$ZORV_ENV_SRC/tlspeer.sh" stop all "$ZORV_ENV_DIR" || true
  stop_kamailio
  rm -f "$ZORV_ENV_DIR/exchange.env"
  env_merge
  log "stopped (logs kept in $ZORV_ENV_DIR)"
}

status() {
  env_dir_resolve 0 "${1:-}"
  ports_resolve
  if healthy; then
    echo "exchange: running (pid $(kam_pid)) TLS 127.0.0.1:$EXCHANGE_TLS_PORT UDP 127.0.0.1:$EXCHANGE_UDP_PORT dir $ZORV_ENV_DIR"
  else
    echo "exchange: not running (dir $ZORV_ENV_DIR)"; return 1
  fi
  "$ZORV_ENV_SRC/tlspeer.sh" status all "$ZORV_ENV_DIR"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  status) status "${2:-}" ;;
  down) down "${2:-}" ;;
  up) up "${2:-}" ;;
  *) echo "usage: $0 start|stop|status|down|up [RUNDIR]" >&2; exit 2 ;;
esac
