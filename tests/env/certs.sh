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

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() { # name CN
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -days 7 -subj "/O=zorv tests/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out "$1.pem"
}

leaf() { # name issuer CN SAN
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/O=zorv tests/CN=$3" -out "$1.csr"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth,clientAuth" \
    "authorityKeyIdentifier=keyid" \
    "subjectAltName=$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 7 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "zorv test CA"
ca foreign-ca "foreign test CA"
leaf server ca "$domain" "DNS:$domain,IP:127.0.0.1"
leaf wronghost ca "$wrong" "DNS:$wrong"
leaf foreign foreign-ca "$domain" "DNS:$domain,IP:127.0.0.1"
chmod 644 ./*.pem
