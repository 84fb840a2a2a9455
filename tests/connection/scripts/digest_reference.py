#!/usr/bin/env python3
"""RFC 2617 Digest responses computed with hashlib, the reference for the tests.

Each input line holds tab-separated fields: method, username, realm, password, uri, nonce, nc, cnonce,
qop (hex-escaped, so that any byte can be carried). Each output line is the 32-digit lower-case
response. With an empty qop the RFC 2069 form is used.
"""
import hashlib
import sys


def md5_hex(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


for line in sys.stdin:
    line = line.rstrip("\n")
    if not line:
        continue
    method, user, realm, password, uri, nonce, nc, cnonce, qop = (bytes.fromhex(f) for f in line.split("\t"))
    ha1 = md5_hex(user + b":" + realm + b":" + password).encode()
    ha2 = md5_hex(method + b":" + uri).encode()
    if qop:
        text = ha1 + b":" + nonce + b":" + nc + b":" + cnonce + b":" + qop + b":" + ha2
    else:
        text = ha1 + b":" + nonce + b":" + ha2
    print(md5_hex(text))
