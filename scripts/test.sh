#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            the normal build, in build/
#   scripts/test.sh address    AddressSanitizer + UndefinedBehaviorSanitizer, in build-address/
#   scripts/test.sh thread     ThreadSanitizer, in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${1:-}
scripts/install-deps.sh

case "$sanitize" in
  "") dir=build ;;
  address|thread) dir=build-$sanitize ;;
  *) echo "usage: scripts/test.sh [address|thread]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cd "$dir"
ctest --output-on-failure -j"$(nproc)"
