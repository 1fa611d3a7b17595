#!/bin/sh
# Writes signed_list_vectors.h: two keys and update lists signed once with
# the openssl command line, so that the Windows build (which has no OpenSSL
# to sign with) runs the same cases. Run again only to replace them.
# Usage: make_signed_list_vectors.sh > signed_list_vectors.h
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

spki() { grep -v -- '-----' "$1" | tr -d '\n'; }
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
md5() { printf '%s' "$1" | md5sum | cut -c1-32 | tr a-f A-F; }
sha() { printf '%s' "$1" | sha256sum | cut -c1-64 | tr a-f A-F; }
# C string of a file's bytes.
cstr() { od -An -v -tx1 "$1" | tr -d '\n' | sed 's/ \([0-9a-f][0-9a-f]\)/\\x\1/g'; }

for k in a b; do
    openssl ecparam -name prime256v1 -genkey -noout -out $k.pem
    openssl ec -in $k.pem -pubout -out $k.pub 2>/dev/null
done

# The two files every list names, and a list entry of each.
main=m2
dll=r2
entry() { # name path content [no-sha|no-bytes]
    printf '%s\001%s\0011\0011.0.0.1\001%s' "$1" "$2" "$(md5 "$3")"
    [ "${4:-}" = no-sha ] || printf '\001%s' "$(sha "$3")"
    [ $# -gt 3 ] || printf '\001%s' "$(printf '%s' "$3" | wc -c)"
}
list() { # file system-lines main-entry-sha?
    {
        printf '[System]\r\nUpdateKind=1\r\n%b[DownFiles]\r\n' "$2"
        printf 'F0='; entry Main.exe Main.exe "$main" ${3:+"$3"}; printf '\r\n'
        printf 'F1='; entry r.dll 'sub\r.dll' "$dll"; printf '\r\n'
    } > "$1"
}
list good.dat 'Market=M1\r\nSerial=5\r\n'
list older.dat 'Market=M1\r\nSerial=4\r\n'
list same.dat 'Market=M1\r\nSerial=5\r\nExpires=2999-12-31\r\n'
list expired.dat 'Market=M1\r\nSerial=6\r\nExpires=2020-01-01\r\n'
list noserial.dat 'Market=M1\r\n'
list nosha.dat 'Market=M1\r\nSerial=5\r\n' no-sha
list nobytes.dat 'Market=M1\r\nSerial=5\r\n' no-bytes
list othermarket.dat 'Market=M2\r\nSerial=7\r\n'
list nomarket.dat 'Serial=7\r\n'
# One byte of the good list changed after signing: Serial=5 -> Serial=9.
sed 's/Serial=5/Serial=9/' good.dat > flipped.dat

sign() { openssl dgst -sha256 -sign "$1.pem" -out "$2.sig" "$2" && hex "$2.sig"; }

cat <<HEADER
// Made by make_signed_list_vectors.sh with $(openssl version | cut -d' ' -f1-2): two keys,
// update lists naming Main.exe ("$main") and sub\\r.dll ("$dll"), and their
// signatures.
#pragma once

namespace signed_vectors {

inline constexpr char kKeyA[] = "$(spki a.pub)";
inline constexpr char kKeyB[] = "$(spki b.pub)";
inline constexpr char kMainContent[] = "$main";
inline constexpr char kDllContent[] = "$dll";

struct TSignedList {
    const char* Text;
    const char* SignatureHex;  // by key A
};

// Each list is market M1's unless it says otherwise. Serial=5.
inline constexpr TSignedList kGood = {"$(cstr good.dat)", "$(sign a good.dat)"};
// The same list signed by key B.
inline constexpr char kGoodByB[] = "$(sign b good.dat)";
// Serial=4.
inline constexpr TSignedList kOlder = {"$(cstr older.dat)", "$(sign a older.dat)"};
// Serial=5, Expires=2999-12-31.
inline constexpr TSignedList kSameSerial = {"$(cstr same.dat)", "$(sign a same.dat)"};
// Serial=6, Expires=2020-01-01.
inline constexpr TSignedList kExpired = {"$(cstr expired.dat)", "$(sign a expired.dat)"};
// No Serial.
inline constexpr TSignedList kNoSerial = {"$(cstr noserial.dat)", "$(sign a noserial.dat)"};
// Serial=5; Main.exe's entry has no SHA-256.
inline constexpr TSignedList kMainWithoutSha = {"$(cstr nosha.dat)", "$(sign a nosha.dat)"};
// Serial=5; Main.exe's entry has no byte count.
inline constexpr TSignedList kMainWithoutBytes = {"$(cstr nobytes.dat)", "$(sign a nobytes.dat)"};
// Market M2's list, Serial=7.
inline constexpr TSignedList kOtherMarket = {"$(cstr othermarket.dat)", "$(sign a othermarket.dat)"};
// No Market, Serial=7.
inline constexpr TSignedList kNoMarket = {"$(cstr nomarket.dat)", "$(sign a nomarket.dat)"};
// kGood with one byte changed, under kGood's signature.
inline constexpr TSignedList kFlipped = {"$(cstr flipped.dat)", "$(sign a good.dat)"};

}  // namespace signed_vectors
HEADER
