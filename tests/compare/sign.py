#!/usr/bin/env python3
"""A fixed ECDSA P-256 key and deterministic signatures (RFC 6979, SHA-256),
so that a signed list and its .sig are the same bytes in every recording.
openssl 3.0 signs with a random nonce; the updater does not care which.

  sign.py public-key       the key as Update.ini's PublicKey= (base64 DER)
  sign.py public-pem       the same as a PEM file's text (for openssl -verify)
  sign.py sign FILE        the DER signature of FILE on stdout, as
                           `openssl dgst -sha256 -sign` writes it
"""
import base64
import hashlib
import hmac
import sys

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)

# Not a secret: it signs the lists of these recordings and nothing else.
KEY = int.from_bytes(hashlib.sha256(b"update compare recordings").digest(), "big") % N


def add(p, q):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0] and (p[1] + q[1]) % P == 0:
        return None
    if p == q:
        m = (3 * p[0] * p[0] + A) * pow(2 * p[1], -1, P)
    else:
        m = (q[1] - p[1]) * pow(q[0] - p[0], -1, P)
    x = (m * m - p[0] - q[0]) % P
    return x, (m * (p[0] - x) - p[1]) % P


def mul(k, p):
    r = None
    while k:
        if k & 1:
            r = add(r, p)
        p = add(p, p)
        k >>= 1
    return r


def spki():
    x, y = mul(KEY, G)
    prefix = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
    return prefix + b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def der_int(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")  # a leading 0 keeps it positive
    return b"\x02" + bytes([len(b)]) + b


def sign(data):
    digest = hashlib.sha256(data).digest()
    e = int.from_bytes(digest, "big")
    x = KEY.to_bytes(32, "big")
    h = (e % N).to_bytes(32, "big")
    k_ = b"\x00" * 32
    v = b"\x01" * 32
    mac = lambda key, msg: hmac.new(key, msg, hashlib.sha256).digest()
    k_ = mac(k_, v + b"\x00" + x + h)
    v = mac(k_, v)
    k_ = mac(k_, v + b"\x01" + x + h)
    v = mac(k_, v)
    while True:
        v = mac(k_, v)
        k = int.from_bytes(v, "big")
        if 1 <= k < N:
            r = mul(k, G)[0] % N
            s = pow(k, -1, N) * (e + r * KEY) % N
            if r and s:
                body = der_int(r) + der_int(s)
                return b"\x30" + bytes([len(body)]) + body
        k_ = mac(k_, v + b"\x00")
        v = mac(k_, v)


def main(argv):
    if argv[1:] == ["public-key"]:
        print(base64.b64encode(spki()).decode())
    elif argv[1:] == ["public-pem"]:
        print("-----BEGIN PUBLIC KEY-----\n" + base64.encodebytes(spki()).decode() + "-----END PUBLIC KEY-----")
    elif len(argv) == 3 and argv[1] == "sign":
        with open(argv[2], "rb") as f:
            sys.stdout.buffer.write(sign(f.read()))
    else:
        sys.stderr.write(__doc__)
        return 64
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
