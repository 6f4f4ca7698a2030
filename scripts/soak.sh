#!/usr/bin/env bash
# The soak on demand: many calls in a row through one engine process
# (tests/system/soak_test.cpp), 1000 unless told otherwise.
#
# Usage: scripts/soak.sh [CALLS] [SEED] [--address|--thread]
#   CALLS      number of calls (default 1000; CI runs 100)
#   SEED       the plan's seed, to replay a run (default: a new one, printed)
#   --address  in the AddressSanitizer + UBSan build (build-address/)
#   --thread   in the ThreadSanitizer build (build-thread/)
# Installs what is missing, builds the test and the engine, and runs the
# soak's ctest entry, whose fixture starts and stops the soak's own exchange
# and sound server. The figures (calls by kind, commands, faults, memory,
# open files, threads) are printed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

calls=1000 seed= sanitize=
for arg in "$@"; do
  case "$arg" in
    --address) sanitize=address ;;
    --thread) sanitize=thread ;;
    *[!0-9]* | "") echo "usage: scripts/soak.sh [CALLS] [SEED] [--address|--thread]" >&2; exit 2 ;;
    *) if [ -z "${calls_given:-}" ]; then calls=$arg calls_given=1; else seed=$arg; fi ;;
  esac
done

"$root/scripts/install-deps.sh"
dir=build${sanitize:+-$sanitize}
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_SANITIZE="$sanitize" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target zorv-sip soak_test

# As scripts/test.sh: third-party reports suppressed, see tests/sanitizers/.
supp=$root/tests/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp}

export ZORV_SOAK_CALLS=$calls
if [ -n "$seed" ]; then export ZORV_SOAK_SEED=$seed; fi
cd "$dir"
ctest -R '^soak$' --verbose
