#!/usr/bin/env python3
"""Lists an FLV file with Python's struct module, for the C++ tests.

  flv_tags.py <file>
prints "header <version> <flags> <header size> <previous tag size 0>", then one line per tag:
"<position> <type> <data size> <timestamp ms> <previous tag size> <first data bytes, hex, up to 9>",
and "end <trailing bytes>" (a tag cut short or a previous tag size that does not match ends the list
with "bad <position>")."""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    signature, version, flags, size = struct.unpack_from(">3sBBI", data, 0)
    (first_previous,) = struct.unpack_from(">I", data, size)
    assert signature == b"FLV"
    print("header", version, flags, size, first_previous)
    offset = size + 4
    while offset + 11 <= len(data):
        kind = data[offset]
        data_size = int.from_bytes(data[offset + 1:offset + 4], "big")
        timestamp = int.from_bytes(data[offset + 4:offset + 7], "big") | (data[offset + 7] << 24)
        end = offset + 11 + data_size
        if end + 4 > len(data):
            print("bad", offset)
            return
        (previous,) = struct.unpack_from(">I", data, end)
        if previous != data_size + 11:
            print("bad", offset)
            return
        head = data[offset + 11:offset + 11 + min(9, data_size)].hex()
        print(offset, kind, data_size, timestamp, previous, head)
        offset = end + 4
    print("end", len(data) - offset)


if __name__ == "__main__":
    main()
