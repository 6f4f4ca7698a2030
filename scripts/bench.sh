#!/usr/bin/env bash
# The benchmark: the engine beside a baresip phone in the same seat, against
# a private exchange and sound server. Not part of the tests.
#
# Usage: scripts/bench.sh [--quick] [--code TEXT]
#   --quick      small counts (3 starts, 3 calls, 10 s idle and in call,
#                10 calls in a row) to try it out; the default is the full run
#   --code TEXT  a note on the code measured, written into the table
# Installs what is missing, builds build-bench/ (RelWithDebInfo), starts the
# exchange and sound server of tests/env on free ports (32000 and up), runs
# bench/bench.py, and stops everything it started, also on failure or Ctrl-C.
# Results: bench/results/latest.json, latest.md, latest.svg.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j"$(nproc)" --target zorv-sip >/dev/null

# A port base in 32000-39990 whose ports (base .. base+10) are all free.
base=$(/usr/bin/python3 - <<'PY'
import random, socket
def free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True
for _ in range(200):
    b = random.randrange(32000, 39990, 20)
    if all(free(b + i) for i in range(11)):
        print(b)
        break
PY
)
[ -n "$base" ] || { echo "bench: no free ports in 32000-39999" >&2; exit 1; }

env_dir=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-env.XXXXXX")
bench_pid=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$bench_pid" ] && kill -0 "$bench_pid" 2>/dev/null; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  ZORV_ENV_DIR=$env_dir "$root/tests/env/env.sh" stop "$env_dir" >/dev/null 2>&1 || true
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ZORV_ENV_PORT_BASE=$base "$root/tests/env/env.sh" start "$env_dir" >/dev/null
echo "bench: exchange and sound server in $env_dir (ports from $base)" >&2
# the benchmark runs in the background so that a signal reaches the trap at once
ZORV_ENV_DIR=$env_dir /usr/bin/python3 "$root/bench/bench.py" \
  --binary "$root/build-bench/bin/zorv-sip" "$@" &
bench_pid=$!
wait "$bench_pid"
