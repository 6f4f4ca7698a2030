#!/usr/bin/env bash
# Generates the test PKI into DIR (default $ZORV_ENV_DIR/certs). Fresh keys
# on every run; nothing here is ever committed.
#   ca.pem / ca.key                 test CA
#   server.pem / server.key         DNS:$DOMAIN, IP:127.0.0.1, signed by ca
#   wronghost.pem / wronghost.key   DNS:other.zorv.test, signed by ca
#   foreign-ca.pem / foreign-ca.key an unrelated CA
#   foreign.pem / foreign.key       DNS:$DOMAIN, IP:127.0.0.1, signed by foreign-ca
set -euo pipefail
dir=${1:-${ZORV_ENV_DIR:?}/certs}
domain=${EXCHANGE_DOMAIN:-pbx.zorv.test}
wrong=${WRONG_HOST:-other.zorv.test}
mkdir -p "$dir"
cd "$dir"
umask 077

newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc)

ca() { # name CN
  openssl req -x509 "${newkey[@]}" -keyout "$1.key" -days 7 -subj "/O=zorv tests/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out "$1.pem" 2>/dev/null
}

leaf() { # name issuer CN SAN
  openssl req -x509 "${newkey[@]}" -keyout "$1.key" -CA "$2.pem" -CAkey "$2.key" -days 7 \
    -subj "/O=zorv tests/CN=$3" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
    -addext "extendedKeyUsage=serverAuth,clientAuth" \
    -addext "subjectAltName=$4" -out "$1.pem" 2>/dev/null
}

# two independent chains, made side by side (start-up time)
{ ca ca "zorv test CA"
  leaf server ca "$domain" "DNS:$domain,IP:127.0.0.1" &
  leaf wronghost ca "$wrong" "DNS:$wrong"
  wait; } &
{ ca foreign-ca "foreign test CA"
  leaf foreign foreign-ca "$domain" "DNS:$domain,IP:127.0.0.1"; } &
wait
for f in ca server wronghost foreign-ca foreign; do
  [ -s "$f.pem" ] && [ -s "$f.key" ] || { echo "certs.sh: $f not made" >&2; exit 1; }
done
chmod 644 ./*.pem
