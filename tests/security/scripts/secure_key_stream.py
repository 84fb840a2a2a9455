#!/usr/bin/env python3
"""Reference key stream of the older secure packet session, from Python's own integers.

Reads lines "length A B" (decimal) on standard input and prints, for each, the key stream as
lower-case hex: x = A; for each byte x = x*x mod B and the byte is (x mod 1000) mod 256.
"""
import sys

for line in sys.stdin:
    parts = line.split()
    if len(parts) != 3:
        continue
    length, a, b = (int(p) for p in parts)
    x = a
    key = bytearray()
    for _ in range(length):
        x = x * x % b
        key.append((x % 1000) % 256)
    print(key.hex())
