#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and
# runs each for a while on a copy of its seed corpus (tests/fuzz/corpus/;
# what the fuzzer adds stays in a temporary directory, never in the tree).
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Default: 15 s for each target. Fails when a target crashes, leaks or
# times out, and prints the path of the input that did it (the reproducer:
# build-fuzz/fuzz/<target> <path> runs it again).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
shift || true
scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_FUZZ=ON \
  "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

# The longest input each target is given: a few command lines beyond the
# 4095-byte limit, a long SIP message, a few SDP bodies, a few datagrams.
max_len() {
  case "$1" in
    fuzz_command_reader) echo 16384 ;;
    fuzz_event_writer) echo 4096 ;;
    fuzz_peer_texts) echo 1024 ;;
    fuzz_sip_message | fuzz_sdp) echo 8192 ;;
    fuzz_rtp_packet | fuzz_audio_stream) echo 4096 ;;
    *) echo 4096 ;;
  esac
}

supp=$PWD/tests/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/$t
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$work/$t" "build-fuzz/artifacts/$t"
  cp tests/fuzz/corpus/"$t"/* "$work/$t"/
  # Standard output and error of the code under test are closed (the
  # command reader complains about every unknown word); libFuzzer and the
  # sanitizers still report on their own copy of standard error.
  if "$bin" "$work/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t/" </dev/null >"$work/$t.log" 2>&1; then
    summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -1 || true)
    echo "fuzz: $t passed: ${summary:-$(tail -1 "$work/$t.log")}"
  else
    echo "fuzz: $t FAILED; its log ends:" >&2
    tail -n 60 "$work/$t.log" >&2
    grep -hE "Test unit written to|artifact_prefix" "$work/$t.log" >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]} (reproducers in build-fuzz/artifacts/)" >&2
  exit 1
fi
