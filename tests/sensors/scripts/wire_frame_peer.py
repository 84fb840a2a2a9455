#!/usr/bin/env python3
"""An independent builder of sensor wire frames, for checking the C++ frame code.

Reads lines "command index address hexdata" (numbers in decimal, data as hexadecimal, "-" for none)
from standard input and prints each frame as upper-case hexadecimal, one per line. The CRC-7 is
computed bit by bit (x^7 + x^3 + 1, initial 0, no final XOR), not from a table.
"""
import struct
import sys


def crc7(data: bytes) -> int:
    reg = 0
    for byte in data:
        for bit in range(7, -1, -1):
            feedback = ((reg >> 6) & 1) ^ ((byte >> bit) & 1)
            reg = (reg << 1) & 0x7F
            if feedback:
                reg ^= 0x09
    return reg


def frame(command: int, index: int, address: int, data: bytes) -> bytes:
    return struct.pack("<BBBBH", command, index, len(data), crc7(data), address) + data


def main() -> int:
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        command, index, address = (int(p) for p in parts[:3])
        data = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
        print(frame(command, index, address, data).hex().upper())
    return 0


if __name__ == "__main__":
    sys.exit(main())
