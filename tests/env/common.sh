# shellcheck shell=bash disable=SC2034
# Shared helpers for the test environment scripts in this folder.
# Sourced, never run. Everything lives in one run directory:
#   $ZORV_ENV_DIR (argument or variable; a fresh mktemp directory otherwise).
# Each part writes its facts to RUNDIR/<part>.env (KEY=value lines); the
# merged view is RUNDIR/env (KEY=value) and RUNDIR/env.sh (sourceable).

ZORV_ENV_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Pointer to the most recent run directory, so that "stop" works without
# the variable when only one environment is in use.
ZORV_ENV_LAST=${TMPDIR:-/tmp}/zorv-env.last
# The system interpreter: a python3 found first on PATH may be a slow shim.
ZORV_PY=/usr/bin/python3
[ -x "$ZORV_PY" ] || ZORV_PY=python3

log() { printf '[%s] %s\n' "${ZORV_ENV_PART:-env}" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

# true when a server started in run directory $1 still runs
env_dir_live() {
  local f pid
  for f in "$1"/kamailio.started "$1"/pulse.started "$1"/tlspeer-*.pid; do
    [ -f "$f" ] || continue
    pid=$(read_pid "$f")
    [ -n "$pid" ] && alive "$pid" && return 0
  done
  return 1
}

# Picks the run directory: $1 if given, else $ZORV_ENV_DIR, else (create=1)
# a new temporary directory, else the last one used.
env_dir_resolve() {
  local create=$1 given=${2:-} auto=0
  if [ -n "$given" ]; then ZORV_ENV_DIR=$given
  elif [ -n "${ZORV_ENV_DIR:-}" ]; then :
  elif [ "$create" = 1 ]; then
    # a second start without a directory joins the running environment
    local last
    last=$(readlink "$ZORV_ENV_LAST" 2>/dev/null) || last=
    if [ -n "$last" ] && env_dir_live "$last"; then
      ZORV_ENV_DIR=$last
    else
      ZORV_ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zorv-env.XXXXXX")
      auto=1
    fi
  elif [ -L "$ZORV_ENV_LAST" ]; then
    ZORV_ENV_DIR=$(readlink "$ZORV_ENV_LAST")
  else
    die "no run directory: set ZORV_ENV_DIR"
  fi
  if [ "$create" = 1 ]; then mkdir -p "$ZORV_ENV_DIR"; fi
  [ -d "$ZORV_ENV_DIR" ] || die "run directory $ZORV_ENV_DIR does not exist"
  ZORV_ENV_DIR=$(cd "$ZORV_ENV_DIR" && pwd)
  export ZORV_ENV_DIR
  # only a directory chosen here (not given) becomes "the last one"
  if [ "$auto" = 1 ]; then ln -sfn "$ZORV_ENV_DIR" "$ZORV_ENV_LAST" 2>/dev/null || true; fi
}

# Port layout: one base, fixed offsets. Each port can be overridden.
ports_resolve() {
  local base=${ZORV_ENV_PORT_BASE:-15060}
  EXCHANGE_UDP_PORT=${EXCHANGE_UDP_PORT:-$base}
  EXCHANGE_TLS_PORT=${EXCHANGE_TLS_PORT:-$((base + 1))}
  TLS11_PORT=${TLS11_PORT:-$((base + 2))}
  WRONGHOST_PORT=${WRONGHOST_PORT:-$((base + 3))}
  FOREIGN_PORT=${FOREIGN_PORT:-$((base + 4))}
  WEAKCIPHER_PORT=${WEAKCIPHER_PORT:-$((base + 5))}
  SIPP_PORT=${SIPP_PORT:-$((base + 10))}
}

# true when pid $1 exists and is not a zombie (an orphan's zombie may stay
# around when nothing reaps it)
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  local st=
  read -r st 2>/dev/null <"/proc/$1/stat" || return 1
  st=${st##*) }
  st=${st:0:1}
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# true when pid $1 is alive and its command line contains $2
pid_matches() {
  local pid=$1 pattern=$2 cmd args=()
  [ -n "$pid" ] && [ "$pid" -gt 1 ] 2>/dev/null || return 1
  alive "$pid" || return 1
  mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
  cmd="${args[*]}"
  case "$cmd" in *"$pattern"*) return 0 ;; esac
  return 1
}

# Starts "$@" in its own session (so that its whole process group can be
# stopped), output to $LOG, stdin from /dev/null. Sets STARTED_PID.
spawn() {
  local logfile=$1; shift
  setsid "$@" </dev/null >"$logfile" 2>&1 &
  STARTED_PID=$!
}

# Stops the process group led by pid $1 (started with spawn) if it still
# runs $2: TERM, up to 3 s, then KILL.
stop_group() {
  local pid=$1 pattern=$2 i
  pid_matches "$pid" "$pattern" || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 60); do
    alive "$pid" || break
    sleep 0.05
  done
  # the leader is gone; its children (same group) go now in any case
  kill -KILL -- "-$pid" 2>/dev/null || true
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 40); do alive "$pid" || break; sleep 0.05; done
  fi
}

# Prints the first line of file $1 (nothing when missing), without a fork.
read_pid() {
  local v=
  read -r v 2>/dev/null <"$1" || true
  printf '%s' "$v"
}

# Runs "$@" until it succeeds, at most $1 seconds (polled every 50 ms).
wait_until() {
  local secs=$1; shift
  local now=${EPOCHREALTIME/./} deadline
  deadline=$((now + secs * 1000000))
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Checks that 127.0.0.1 ports are free; arguments tcp:PORT or udp:PORT.
# Prints the busy ones and fails when there is any.
ports_free() {
  "$ZORV_PY" - "$@" <<'PY'
import socket, sys
busy = []
for arg in sys.argv[1:]:
    proto, port = arg.split(":")
    kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(socket.AF_INET, kind)
    if kind == socket.SOCK_STREAM:
        # as the servers do: old connections in TIME_WAIT do not block a listener
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(port)))
    except OSError:
        busy.append("127.0.0.1:%s (%s)" % (port, proto))
    s.close()
if busy:
    print(" ".join(busy))
    sys.exit(1)
PY
}

# Rebuilds RUNDIR/env and RUNDIR/env.sh from every RUNDIR/*.env part.
env_merge() {
  local d=$ZORV_ENV_DIR f
  {
    echo "ZORV_ENV_DIR=$d"
    for f in "$d"/*.env; do [ -f "$f" ] && cat "$f"; done
  } >"$d/env.tmp"
  mv "$d/env.tmp" "$d/env"
  {
    echo "# generated by tests/env; source it: . $d/env.sh"
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      printf "export %s='%s'\n" "${line%%=*}" "${line#*=}"
    done <"$d/env"
  } >"$d/env.sh.tmp"
  mv "$d/env.sh.tmp" "$d/env.sh"
}
