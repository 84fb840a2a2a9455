#!/usr/bin/env python3
"""Reference key derivations of TLS 1.0 and SSL 3.0, written from RFC 2246 and the SSL 3.0 draft with
Python's hashlib and hmac. Reads lines "prf SECRET LABEL SEED LENGTH" or "ssl3 SECRET R1 R2 LENGTH"
(hex fields, the label too) and prints one hex result per line."""
import hashlib
import hmac
import sys


def p_hash(name, secret, seed, length):
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, name).digest()
        out += hmac.new(secret, a + seed, name).digest()
    return out[:length]


def prf(secret, label, seed, length):
    half = (len(secret) + 1) // 2
    s1, s2 = secret[:half], secret[len(secret) - half:]
    md5 = p_hash("md5", s1, label + seed, length)
    sha = p_hash("sha1", s2, label + seed, length)
    return bytes(x ^ y for x, y in zip(md5, sha))


def ssl3(secret, r1, r2, length):
    out, i = b"", 1
    while len(out) < length:
        letters = bytes([ord("A") + i - 1]) * i
        inner = hashlib.sha1(letters + secret + r1 + r2).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:length]


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "prf":
        print(prf(bytes.fromhex(f[1]), bytes.fromhex(f[2]), bytes.fromhex(f[3]), int(f[4])).hex())
    elif f[0] == "ssl3":
        print(ssl3(bytes.fromhex(f[1]), bytes.fromhex(f[2]), bytes.fromhex(f[3]), int(f[4])).hex())
