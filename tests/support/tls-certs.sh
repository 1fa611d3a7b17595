#!/bin/sh
# Makes the certificates of the TLS tests in DIR, with a CA of their own made
# now (nothing here is trusted anywhere else). No certificate names a CRL or
# an OCSP/issuer address, so no check ever leaves the machine.
#
#   tests/support/tls-certs.sh DIR
#
# DIR/ca.pem          the tests' CA (trusted by the tests only)
# DIR/localhost.*     for localhost and 127.0.0.1, by the CA
# DIR/other-name.*    for other-name.test only, by the CA
# DIR/expired.*       for localhost, by the CA, valid only in January 2020
# DIR/untrusted.*     for localhost, by a CA that nobody trusts
# (.pem the certificate, .key its key)
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# The CAs sign with RSA: Wine's certificate check refuses an ECDSA signature
# whose r or s is shorter than 32 bytes (about one certificate in 128).
ca() { # name subject
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -sha256 -out "$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "subjectKeyIdentifier=hash"
}

ca ca "Update tests CA"
ca rogue-ca "Update tests rogue CA"

# openssl ca keeps a small database; it also takes explicit validity dates,
# which an expired certificate needs.
mkdir -p db
: >db/index.txt
cat >ca.cnf <<CNF
[ ca ]
default_ca = tests
[ tests ]
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[ anything ]
commonName = supplied
[ server ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = \$ENV::SAN
authorityKeyIdentifier = keyid
CNF

leaf() { # name issuer CN SAN start end
    key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
    openssl rand -hex 16 >db/serial
    SAN=$4 openssl ca -batch -config ca.cnf -extensions server -cert "$2.pem" -keyfile "$2.key" \
        -startdate "$5" -enddate "$6" -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
    rm -f "$1.csr"
}

later=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
# A day back, so that a clock a little behind still accepts it.
since=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
leaf localhost ca localhost "DNS:localhost,IP:127.0.0.1" "$since" "$later"
leaf other-name ca other-name.test "DNS:other-name.test" "$since" "$later"
leaf expired ca localhost "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200131000000Z
leaf untrusted rogue-ca localhost "DNS:localhost,IP:127.0.0.1" "$since" "$later"
rm -f rogue-ca.key
