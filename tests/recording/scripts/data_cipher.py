#!/usr/bin/env python3
"""The recording data-file cipher, independently: byte i of a file is XORed with byte (i mod n) of the
key's UTF-8 form.

  data_cipher.py <key> <file> [start]   prints the hex of the file's bytes deciphered, the file
                                        being taken to start at file position `start` (default 0)"""
import sys


def main():
    key = sys.argv[1].encode("utf-8")
    data = open(sys.argv[2], "rb").read()
    start = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    out = bytes(b ^ key[(start + i) % len(key)] for i, b in enumerate(data))
    print(out.hex())


if __name__ == "__main__":
    main()
