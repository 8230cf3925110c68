#!/bin/sh
# Throwaway certificates for the Flight test server.
# Usage: make-certs.sh <output directory>
#   ca.crt           a CA of its own
#   server.crt/.key  signed by it for localhost and 127.0.0.1
#   other.crt/.key   signed by it for the name other.invalid only
#   other-ca.crt     a second CA that signed nothing here
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj "/CN=flight test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
sign() {  # name, subjectAltName
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
sign server "DNS:localhost,IP:127.0.0.1"
sign other "DNS:other.invalid"
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 2 \
  -subj "/CN=unrelated CA" 2>/dev/null
