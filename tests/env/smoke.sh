#!/usr/bin/env bash
# Smoke test of the test environment: starts a private one (own run
# directory, free ports), checks that it behaves as the tests expect, stops
# everything it started. Exit 0 when every check passed, 1 otherwise.
#   - pbx.zorv.test resolves to 127.0.0.1
#   - TLS: the exchange verifies against the test CA; it refuses TLS 1.1;
#     the wrong-host, foreign-CA and TLS 1.1 servers fail as they should
#   - REGISTER over UDP (sipp): digest auth 200, wrong password fails, the
#     fixed-answer users get 403/404/402/408/503, the silent user nothing
#   - a call from UDP to a number with the sipp prefix reaches sipp
#   - sound: a 425 Hz tone played to ALSA's default device is recorded from
#     the output sink's monitor
#   - two baresip phones (1001, 1002) register over TLS, call each other
#     with SRTP, hang up; an unknown number gets 404, an unregistered user
#     480
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZORV_ENV_PART=smoke
. "$HERE/common.sh"
ulimit -c 0   # baresip 1.0 may crash on exit; no core files

# skip (77, as ctest is told) when this machine cannot run the peers
for tool in kamailio kamcmd sipp baresip pulseaudio pactl sox openssl aplay ss pgrep; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (scripts/install-deps.sh)"; exit 77; }
done
if [ "$(id -u)" != 0 ] && ! getent ahostsv4 pbx.zorv.test >/dev/null; then
  echo "SKIP: pbx.zorv.test does not resolve and only root may add it to /etc/hosts"; exit 77
fi

failures=0
pass() { printf 'PASS: %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
check() { # description command...
  local what=$1; shift
  if "$@" >"$WORK/last.out" 2>&1; then pass "$what"; else fail "$what"; sed 's/^/    /' "$WORK/last.out" | tail -n 15; fi
}
check_not() { # description command... (must fail)
  local what=$1; shift
  if "$@" >"$WORK/last.out" 2>&1; then fail "$what"; sed 's/^/    /' "$WORK/last.out" | tail -n 15; else pass "$what"; fi
}

export ZORV_ENV_DIR
ZORV_ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zorv-smoke.XXXXXX")
WORK=$ZORV_ENV_DIR/smoke
mkdir -p "$WORK"
PHONE_PIDS=()

cleanup() {
  local p
  for p in "${PHONE_PIDS[@]}"; do stop_group "$p" baresip; done
  "$HERE/env.sh" stop "$ZORV_ENV_DIR" >/dev/null 2>&1
  if [ "$failures" = 0 ] && [ "${ZORV_SMOKE_KEEP:-0}" != 1 ]; then rm -rf "$ZORV_ENV_DIR"; else echo "logs kept in $ZORV_ENV_DIR"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# a free block of ports (several environments may run on one machine)
base=
for _ in $(seq 20); do
  b=$((20000 + (RANDOM % 400) * 100))
  # exchange base..base+5, sipp base+10, sipp client base+20, phones
  # base+30..37, sipp media base+50..53 and base+60..63
  if ports_free "udp:$b" "tcp:$((b + 1))" "tcp:$((b + 2))" "tcp:$((b + 3))" "tcp:$((b + 4))" \
       "tcp:$((b + 5))" "udp:$((b + 10))" "udp:$((b + 20))" "udp:$((b + 30))" "tcp:$((b + 30))" \
       "tcp:$((b + 31))" "tcp:$((b + 33))" "udp:$((b + 34))" "tcp:$((b + 34))" "tcp:$((b + 35))" "tcp:$((b + 37))" \
       "udp:$((b + 50))" "udp:$((b + 52))" "udp:$((b + 60))" "udp:$((b + 62))" >/dev/null; then
    base=$b; break
  fi
done
[ -n "$base" ] || { echo "FAIL: no free ports"; exit 1; }
export ZORV_ENV_PORT_BASE=$base

if ! "$HERE/env.sh" start "$ZORV_ENV_DIR" >/dev/null 2>"$WORK/start.err"; then
  cat "$WORK/start.err"; fail "environment starts"; exit 1
fi
pass "environment starts (run directory $ZORV_ENV_DIR, ports from $base)"
# shellcheck disable=SC1091
. "$ZORV_ENV_DIR/env.sh"
check "status reports every part running" "$HERE/env.sh" status "$ZORV_ENV_DIR"
check "second start keeps the running servers" "$HERE/env.sh" start "$ZORV_ENV_DIR"
one_main() { # exactly one process of this run's kamailio without a parent of the same run
  local pids p mains=0
  pids=" $(pgrep -d ' ' -f "kamailio -DD -E -f $ZORV_ENV_DIR/kamailio.cfg") "
  for p in $pids; do
    case "$pids" in *" $(ps -o ppid= -p "$p" | tr -d ' ') "*) ;; *) mains=$((mains + 1)) ;; esac
  done
  echo "main processes: $mains"
  [ "$mains" = 1 ]
}
check "exactly one kamailio main process" one_main

# --- names and TLS ---------------------------------------------------------
check "$EXCHANGE_DOMAIN resolves to 127.0.0.1" bash -c "[ \"\$(getent ahostsv4 $EXCHANGE_DOMAIN | awk '{print \$1}' | sort -u)\" = 127.0.0.1 ]"
sclient() { timeout 5 openssl s_client -brief -verify_return_error "$@" </dev/null; }
check "exchange TLS verifies against CA_FILE for $EXCHANGE_DOMAIN" \
  sclient -connect "127.0.0.1:$EXCHANGE_TLS_PORT" -CAfile "$CA_FILE" -servername "$EXCHANGE_DOMAIN" -verify_hostname "$EXCHANGE_DOMAIN"
check "exchange TLS verifies for IP 127.0.0.1" \
  sclient -connect "127.0.0.1:$EXCHANGE_TLS_PORT" -CAfile "$CA_FILE" -verify_ip 127.0.0.1
check_not "exchange fails against FOREIGN_CA_FILE" \
  sclient -connect "127.0.0.1:$EXCHANGE_TLS_PORT" -CAfile "$FOREIGN_CA_FILE" -verify_hostname "$EXCHANGE_DOMAIN"
check_not "exchange refuses a TLS 1.1 client" \
  sclient -connect "127.0.0.1:$EXCHANGE_TLS_PORT" -CAfile "$CA_FILE" -tls1_1 -cipher DEFAULT@SECLEVEL=0
check_not "wrong-host server fails host verification" \
  sclient -connect "127.0.0.1:$WRONGHOST_PORT" -CAfile "$CA_FILE" -verify_hostname "$EXCHANGE_DOMAIN"
check "wrong-host server's chain itself is from the good CA" \
  sclient -connect "127.0.0.1:$WRONGHOST_PORT" -CAfile "$CA_FILE"
check_not "foreign-CA server fails against CA_FILE" \
  sclient -connect "127.0.0.1:$FOREIGN_PORT" -CAfile "$CA_FILE" -verify_hostname "$EXCHANGE_DOMAIN"
check "foreign-CA server verifies against FOREIGN_CA_FILE" \
  sclient -connect "127.0.0.1:$FOREIGN_PORT" -CAfile "$FOREIGN_CA_FILE" -verify_hostname "$EXCHANGE_DOMAIN"
check_not "TLS 1.1 server refuses a TLS 1.2+ client" \
  sclient -connect "127.0.0.1:$TLS11_PORT" -CAfile "$CA_FILE"
check "TLS 1.1 server speaks TLS 1.1" \
  sclient -connect "127.0.0.1:$TLS11_PORT" -CAfile "$CA_FILE" -tls1_1 -cipher DEFAULT@SECLEVEL=0
check_not "weak-cipher server refuses a client with only ECDHE and AEAD suites" \
  sclient -connect "127.0.0.1:$WEAKCIPHER_PORT" -CAfile "$CA_FILE" -cipher ECDHE+AESGCM:ECDHE+CHACHA20
check "weak-cipher server speaks TLS 1.2 with a CBC suite" \
  sclient -connect "127.0.0.1:$WEAKCIPHER_PORT" -CAfile "$CA_FILE" -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA

# --- REGISTER over UDP (sipp) ----------------------------------------------
SIPP_LOCAL=$((base + 20))
sipp_run() { # scenario user [extra args]
  local sc=$1 user=$2; shift 2
  (cd "$WORK" && timeout 15 sipp -sf "$sc" -s "$user" -i 127.0.0.1 -p "$SIPP_LOCAL" -mp $((base + 50)) \
    -m 1 -nostdin -timeout 8s -timeout_error "$@" "127.0.0.1:$EXCHANGE_UDP_PORT" </dev/null >"$WORK/sipp.out" 2>&1)
  local rc=$?
  [ $rc = 0 ] || grep -A12 "Messages" "$WORK/sipp.out" | head -14
  return $rc
}
check "REGISTER 1003 with digest auth gets 200" \
  sipp_run "$HERE/sipp/register_auth.xml" 1003 -au 1003 -ap "$EXCHANGE_PASSWORD_1003"
check "1003 is in the location table" kamcmd -s "$EXCHANGE_CTL" ul.lookup location "s:1003@$EXCHANGE_DOMAIN"
check_not "REGISTER 1004 with a wrong password does not get 200" \
  sipp_run "$HERE/sipp/register_auth.xml" 1004 -au 1004 -ap wrong
for code in 403 404 402 408 503; do
  var=EXCHANGE_USER_$code
  sed "s/@CODE@/$code/" "$HERE/sipp/register_code.xml" >"$WORK/register_$code.xml"
  check "REGISTER ${!var} gets $code" sipp_run "$WORK/register_$code.xml" "${!var}"
done
check "REGISTER $EXCHANGE_USER_NOANSWER gets no answer (2 s)" \
  sipp_run "$HERE/sipp/register_noanswer.xml" "$EXCHANGE_USER_NOANSWER"
check_not "REGISTER 1001 without credentials is not silent" \
  sipp_run "$HERE/sipp/register_noanswer.xml" 1001

# --- static route to sipp ----------------------------------------------------
(cd "$WORK" && timeout 15 sipp -sf "$HERE/sipp/answer_uas.xml" -i 127.0.0.1 -p "$SIPP_PORT" -mp $((base + 60)) \
  -m 1 -nostdin -timeout 8s -timeout_error </dev/null >"$WORK/uas.out" 2>&1) &
uas=$!
wait_until 3 bash -c "ss -lun | grep -q '127.0.0.1:$SIPP_PORT '" || true
check "call to ${SIPP_PREFIX}123 over UDP is answered by sipp and ends with BYE" sipp_run "$HERE/sipp/call_uac.xml" "${SIPP_PREFIX}123"
check "sipp on SIPP_PORT saw the whole call" wait "$uas"

# --- sound -------------------------------------------------------------------
tone_check() {
  local wav=$WORK/tone.wav rec
  timeout 10 sox -q -t pulseaudio "$SOUND_OUT_MONITOR" -r 48000 -c 1 "$wav" trim 0 1.5 &
  rec=$!
  sleep 0.2
  timeout 10 sox -q -n -r 48000 -c 1 -t alsa default synth 2.5 sine 425 vol 0.5 || return 1
  wait "$rec" || return 1
  "$ZORV_PY" - "$wav" 425 <<'PY'
import math, struct, sys, wave
w = wave.open(sys.argv[1]); f = float(sys.argv[2])
n = w.getnframes(); sr = w.getframerate(); ch = w.getnchannels()
data = struct.unpack('<%dh' % (n * ch), w.readframes(n))[::ch]
blk = sr // 50; tone = total = 0
k = 2 * math.cos(2 * math.pi * f / sr)
for i in range(0, len(data) - blk + 1, blk):
    x = data[i:i + blk]; s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + k * s1 - s2, s1
    power = (s1 * s1 + s2 * s2 - k * s1 * s2) / (blk / 2)   # energy at f
    energy = sum(v * v for v in x)
    total += 1
    tone += energy > 1000 * blk and power > 0.5 * energy
print("blocks with %g Hz: %d of %d" % (f, tone, total))
sys.exit(0 if tone >= total // 2 else 1)
PY
}
check "425 Hz to ALSA default is recorded from $SOUND_OUT_MONITOR" tone_check
check "ALSA lists the pulse default device" bash -c "aplay -L | grep -qx default && arecord -L | grep -qx default"

# --- baresip phones over TLS -------------------------------------------------
phone() { # user sipport ctlport
  local d=$WORK/phone-$1
  mkdir -p "$d"
  cat >"$d/config" <<CFG
poll_method epoll
sip_listen 127.0.0.1:$2
sip_trans_def tls
net_interface 127.0.0.1
audio_player alsa,default
audio_source alsa,default
audio_alert alsa,default
module_path /usr/lib/baresip/modules
module g711.so
module g722.so
module srtp.so
module alsa.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:$3
audio_codecs G722/16000/1,PCMA/8000/1,PCMU/8000/1
CFG
  local pw=EXCHANGE_PASSWORD_$1
  echo "<sip:$1@$EXCHANGE_DOMAIN;transport=tls>;auth_pass=${!pw};outbound=\"sip:127.0.0.1:$EXCHANGE_TLS_PORT;transport=tls\";mediaenc=srtp-mand;answermode=manual;regint=300" >"$d/accounts"
  spawn "$d/log" timeout 60 baresip -f "$d"
  PHONE_PIDS+=("$STARTED_PID")
  disown "$STARTED_PID"   # baresip 1.0 may crash when stopped: no job report
}
# baresip's TLS listener takes sip_listen's port + 1
phone 1001 $((base + 30)) $((base + 33))
phone 1002 $((base + 34)) $((base + 37))
registered() { kamcmd -s "$EXCHANGE_CTL" ul.lookup location "s:$1@$EXCHANGE_DOMAIN" 2>&1 | grep -q "transport=tls"; }
check "phone 1001 registers over TLS" wait_until 5 registered 1001
check "phone 1002 registers over TLS" wait_until 5 registered 1002
check "1001 calls 1002 through the exchange with SRTP, both established, hang-up" \
  "$ZORV_PY" "$HERE/phonectl.py" $((base + 33)) call $((base + 37)) "sip:1002@$EXCHANGE_DOMAIN"
check "the call used SRTP on both phones" bash -c "grep -q 'SRTP is Enabled' '$WORK/phone-1001/log' && grep -q 'SRTP is Enabled' '$WORK/phone-1002/log'"
check "call to unknown $EXCHANGE_UNKNOWN_USER gets 404" \
  "$ZORV_PY" "$HERE/phonectl.py" $((base + 33)) fail "sip:$EXCHANGE_UNKNOWN_USER@$EXCHANGE_DOMAIN" 404
check "call to unregistered 1005 gets 480" \
  "$ZORV_PY" "$HERE/phonectl.py" $((base + 33)) fail "sip:1005@$EXCHANGE_DOMAIN" 480

# --- stop ------------------------------------------------------------------------
for p in "${PHONE_PIDS[@]}"; do stop_group "$p" baresip; done
PHONE_PIDS=()
"$HERE/env.sh" stop "$ZORV_ENV_DIR" >/dev/null 2>&1
check_not "stop leaves no kamailio of this run" pgrep -f "$ZORV_ENV_DIR/kamailio.cfg"
check_not "stop leaves no PulseAudio of this run" pgrep -f "$ZORV_ENV_DIR/pulse/server.pa"
check_not "stop leaves no TLS test server of this run" pgrep -f "cert $ZORV_ENV_DIR/certs/"

if [ "$failures" = 0 ]; then echo "smoke: all checks passed"; exit 0; fi
echo "smoke: $failures check(s) failed"
exit 1
