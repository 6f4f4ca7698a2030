#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need, and only
# the ones that are missing. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config clang clang-format ccache
  libgtest-dev libgmock-dev
  # libFuzzer for clang (scripts/fuzz.sh)
  libclang-rt-14-dev
  # the stack layer's libraries
  libre-dev libssl-dev libsrtp2-dev libnss3-dev libspandsp-dev libspeexdsp-dev portaudio19-dev
  libasound2-dev libjack-jackd2-dev
  # test peers and tools
  openssl kamailio kamailio-tls-modules sip-tester baresip-core
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox libsox-fmt-all
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -o DPkg::Lock::Timeout=600 >&2
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends --no-upgrade \
  -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
