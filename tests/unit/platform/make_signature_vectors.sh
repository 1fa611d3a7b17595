#!/bin/sh
# Writes signature_vectors.h: keys and signatures made once with the openssl
# command line, so that the Windows build (which has no OpenSSL) checks its
# verification against signatures OpenSSL made. Run again only to replace them.
# Usage: make_signature_vectors.sh > signature_vectors.h
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

spki() { # PEM public key file -> base64 body on one line
    grep -v -- '-----' "$1" | tr -d '\n'
}
openssl ecparam -name prime256v1 -genkey -noout -out a.pem
openssl ecparam -name prime256v1 -genkey -noout -out b.pem
openssl ecparam -name secp384r1 -genkey -noout -out p384.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null
openssl genpkey -algorithm ED25519 -out ed.pem
for k in a b p384; do openssl ec -in $k.pem -pubout -out $k.pub 2>/dev/null; done
openssl ec -in a.pem -pubout -conv_form compressed -out a-compressed.pub 2>/dev/null
openssl ec -in a.pem -pubout -param_enc explicit -out a-explicit.pub 2>/dev/null
openssl pkey -in rsa.pem -pubout -out rsa.pub
openssl pkey -in ed.pem -pubout -out ed.pub

# The signed bytes: a list with CR LF, GB2312 bytes and a NUL.
printf '[System]\r\nSerial=7\r\n[Files]\r\n\327\324\266\257.exe|1|1.0|AB\000|x\r\n' > list.dat
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# Signatures of a.pem over list.dat, chosen by the DER lengths of r and s:
# 31 (a value below 2^248), 32, 33 (DER's leading zero before a top bit).
want="31-32 32-31 33-33 32-32 31-33 33-31"
found=""
i=0
while [ $i -lt 6000 ] && [ -n "$want" ]; do
    i=$((i + 1))
    openssl dgst -sha256 -sign a.pem -out sig.der list.dat
    h=$(hex sig.der)
    rlen=$((0x$(echo "$h" | cut -c7-8)))
    slen=$((0x$(echo "$h" | cut -c$((4 * 2 + rlen * 2 + 3))-$((4 * 2 + rlen * 2 + 4)))))
    case " $want " in
    *" $rlen-$slen "*)
        want=$(echo " $want " | sed "s/ $rlen-$slen / /; s/^ *//; s/ *$//")
        found="$found    {\"r $rlen bytes, s $slen bytes\", \"$h\"},
"
        ;;
    esac
done
[ -z "$want" ] || { echo "not found after $i signatures: $want" >&2; exit 1; }
openssl dgst -sha256 -sign b.pem -out sig-b.der list.dat

cat <<HEADER
// Made by make_signature_vectors.sh with $(openssl version | cut -d' ' -f1-2): keys, and
// signatures of kSignedList by the first key.
#pragma once

namespace vectors {

inline constexpr char kKeyA[] = "$(spki a.pub)";
inline constexpr char kKeyB[] = "$(spki b.pub)";
inline constexpr char kKeyAPem[] = "$(sed 's/$/\\n/' a.pub | tr -d '\n')";
inline constexpr char kKeyACompressed[] = "$(spki a-compressed.pub)";
inline constexpr char kKeyAExplicitCurve[] = "$(spki a-explicit.pub)";
inline constexpr char kKeyP384[] = "$(spki p384.pub)";
inline constexpr char kKeyRsa[] = "$(spki rsa.pub)";
inline constexpr char kKeyEd25519[] = "$(spki ed.pub)";

// Bytes, given in hexadecimal.
inline constexpr char kSignedList[] = "$(hex list.dat)";

struct Signature {
    const char* what;
    const char* der;
};
inline constexpr Signature kSignaturesByA[] = {
$found};
inline constexpr char kSignatureByB[] = "$(hex sig-b.der)";

}  // namespace vectors
HEADER
