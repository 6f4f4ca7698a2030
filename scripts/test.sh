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

# ccache keeps compiled objects between runs, also between clones in other
# directories (paths are made relative to the source tree).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_SANITIZE="$sanitize" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"

# Reports from third-party code that the sound tests reach (ALSA's plugins,
# libpulse) are suppressed; tests/sanitizers/ says why. The leak suppression
# needs full malloc stacks to match.
supp=$PWD/tests/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp}

cd "$dir"
ctest --output-on-failure -j"$(nproc)"
