#!/usr/bin/env python3
"""Record index files with Python's struct module, for the C++ tests to compare with.

  record_index.py write <path> <version>   writes the reference entries of that version (0, 1 or 2)
  record_index.py dump <path> <version>    prints every whole entry of a file as
                                           "type position time value flags", one per line

All numbers little-endian; versions 1 and 2 start with the u32 version."""
import struct
import sys

# (media type, position, time in microseconds, value, flags)
ENTRIES = [
    (1, 0, 0, 1500, 3),
    (2, 1500, 21333, 400, 0),
    (1, 0x1_0000_0010, 33366, 0xFFFFFFFF, 1),
    (2, 0xFFFF_FFFF_FFFF_FFFF, 0x7FFF_FFFF_FFFF_FFFF, 7, 2),
    (8, 123456789, 66733, 0, 0),
]

LAYOUT = {0: ("<BI", 5), 1: ("<QQIB", 21), 2: ("<QQIIB", 25)}


def pack(version, entry):
    kind, position, time, value, flags = entry
    if version == 0:
        return struct.pack("<BI", kind, position & 0xFFFFFFFF)
    if version == 1:
        return struct.pack("<QQIB", time, position, value, kind)
    return struct.pack("<QQIIB", time, position, value, flags, kind)


def write(path, version):
    with open(path, "wb") as f:
        if version != 0:
            f.write(struct.pack("<I", version))
        for entry in ENTRIES:
            f.write(pack(version, entry))


def dump(path, version):
    data = open(path, "rb").read()
    header = 0 if version == 0 else 4
    if version != 0:
        (stored,) = struct.unpack_from("<I", data, 0)
        print("version", stored)
    fmt, size = LAYOUT[version]
    for offset in range(header, len(data) - size + 1, size):
        fields = struct.unpack_from(fmt, data, offset)
        if version == 0:
            kind, position = fields
            time = value = flags = 0
        elif version == 1:
            time, position, value, kind = fields
            flags = 0
        else:
            time, position, value, flags, kind = fields
        print(kind, position, time, value, flags)


if __name__ == "__main__":
    mode, path, version = sys.argv[1], sys.argv[2], int(sys.argv[3])
    write(path, version) if mode == "write" else dump(path, version)
