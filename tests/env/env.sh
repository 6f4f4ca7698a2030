#!/usr/bin/env bash
# The whole test environment: sound server, then exchange (with its
# refusing TLS peers). Idempotent: a second start keeps what runs.
#
# Usage: env.sh start|stop|status [RUNDIR]
#   start prints "export ZORV_ENV_DIR=..." on stdout, so that
#     eval "$(tests/env/env.sh start)" && . "$ZORV_ENV_DIR/env.sh"
#   gives a shell (or a test fixture) every fact: see RUNDIR/env.
#   stop stops everything started in RUNDIR (default: $ZORV_ENV_DIR, else
#   the last run directory); ZORV_ENV_CLEAN=1 also removes RUNDIR.
# Settings: see exchange.sh (ports, /etc/hosts) and sound.sh.
set -euo pipefail
ZORV_ENV_PART=env
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
  start)
    env_dir_resolve 1 "${2:-}"
    if ! "$ZORV_ENV_SRC/sound.sh" start "$ZORV_ENV_DIR" >/dev/null ||
       ! "$ZORV_ENV_SRC/exchange.sh" start "$ZORV_ENV_DIR" >/dev/null; then
      "$ZORV_ENV_SRC/exchange.sh" stop "$ZORV_ENV_DIR" || true
      "$ZORV_ENV_SRC/sound.sh" stop "$ZORV_ENV_DIR" || true
      die "start failed (logs in $ZORV_ENV_DIR)"
    fi
    echo "export ZORV_ENV_DIR=$ZORV_ENV_DIR"
    log "ready: . $ZORV_ENV_DIR/env.sh"
    ;;
  stop)
    env_dir_resolve 0 "${2:-}"
    rc=0
    "$ZORV_ENV_SRC/exchange.sh" stop "$ZORV_ENV_DIR" || rc=1
    "$ZORV_ENV_SRC/sound.sh" stop "$ZORV_ENV_DIR" || rc=1
    if [ "${ZORV_ENV_CLEAN:-0}" = 1 ] && [ $rc = 0 ]; then
      case "$ZORV_ENV_DIR" in
        /|"$HOME"|/tmp|/work*) log "not removing $ZORV_ENV_DIR" ;;
        *) rm -rf "$ZORV_ENV_DIR"; log "removed $ZORV_ENV_DIR" ;;
      esac
      [ "$(readlink "$ZORV_ENV_LAST" 2>/dev/null)" = "$ZORV_ENV_DIR" ] && rm -f "$ZORV_ENV_LAST"
    fi
    exit $rc
    ;;
  status)
    env_dir_resolve 0 "${2:-}"
    rc=0
    "$ZORV_ENV_SRC/sound.sh" status "$ZORV_ENV_DIR" || rc=1
    "$ZORV_ENV_SRC/exchange.sh" status "$ZORV_ENV_DIR" || rc=1
    exit $rc
    ;;
  *) echo "usage: $0 start|stop|status [RUNDIR]" >&2; exit 2 ;;
esac
