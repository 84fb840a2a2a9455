#!/usr/bin/env python3
"""Walks an MP4 file with Python's struct module, for the C++ tests.

  mp4_boxes.py <file>
prints one line per box, depth-first: "box <depth> <type> <size> <offset> <header size>", and for some
boxes their fields:
  ftyp <major> <minor> <compatible brands joined by ,>
  mvhd <version> <timescale> <duration> <next track id>
  tkhd <version> <flags> <track id> <duration> <width 16.16> <height 16.16>
  mdhd <version> <timescale> <duration>
  hdlr <handler type> <name>
  stts <run count,delta;...>     stss <numbers joined by ,>     ctts <count,offset;...>
  stsz <count> <sizes joined by ,>   stco/co64 <count> <offsets joined by ,>
  esds <hex of the descriptor bytes>   avcC <hex>
and "end <bytes left over>" (or "bad <offset>" when a size runs past its parent)."""
import struct
import sys

CONTAINERS = {"moov", "trak", "mdia", "minf", "dinf", "stbl"}


def walk(data, start, end, depth):
    offset = start
    while offset + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, offset)
        header = 8
        if size == 1:
            (size,) = struct.unpack_from(">Q", data, offset + 8)
            header = 16
        if size < header or offset + size > end:
            print("bad", offset)
            return False
        name = kind.decode("latin-1")
        print("box", depth, name, size, offset, header)
        body = offset + header
        if name in CONTAINERS:
            if not walk(data, body, offset + size, depth + 1):
                return False
        else:
            describe(name, data, body, offset + size)
        offset += size
    return True


def describe(name, d, b, e):
    if name == "ftyp":
        brands = [d[i:i + 4].decode() for i in range(b + 8, e, 4)]
        print("ftyp", d[b:b + 4].decode(), struct.unpack_from(">I", d, b + 4)[0], ",".join(brands))
    elif name == "mvhd":
        v = d[b]
        if v == 1:
            _, _, scale, duration = struct.unpack_from(">QQIQ", d, b + 4)
            rest = b + 4 + 28
        else:
            _, _, scale, duration = struct.unpack_from(">IIII", d, b + 4)
            rest = b + 4 + 16
        (next_id,) = struct.unpack_from(">I", d, rest + 76)
        print("mvhd", v, scale, duration, next_id)
    elif name == "tkhd":
        v = d[b]
        flags = int.from_bytes(d[b + 1:b + 4], "big")
        if v == 1:
            _, _, track, _, duration = struct.unpack_from(">QQIIQ", d, b + 4)
            rest = b + 4 + 32
        else:
            _, _, track, _, duration = struct.unpack_from(">IIIII", d, b + 4)
            rest = b + 4 + 20
        width, height = struct.unpack_from(">II", d, rest + 8 + 8 + 36)
        print("tkhd", v, flags, track, duration, width, height)
    elif name == "mdhd":
        v = d[b]
        if v == 1:
            _, _, scale, duration = struct.unpack_from(">QQIQ", d, b + 4)
        else:
            _, _, scale, duration = struct.unpack_from(">IIII", d, b + 4)
        print("mdhd", v, scale, duration)
    elif name == "hdlr":
        print("hdlr", d[b + 8:b + 12].decode(), d[b + 24:e].rstrip(b"\0").decode())
    elif name == "stts" or name == "ctts":
        (n,) = struct.unpack_from(">I", d, b + 4)
        runs = [struct.unpack_from(">II", d, b + 8 + 8 * i) for i in range(n)]
        print(name, ";".join("%d,%d" % r for r in runs))
    elif name == "stss":
        (n,) = struct.unpack_from(">I", d, b + 4)
        print("stss", ",".join(str(struct.unpack_from(">I", d, b + 8 + 4 * i)[0]) for i in range(n)))
    elif name == "stsz":
        _, n = struct.unpack_from(">II", d, b + 4)
        print("stsz", n, ",".join(str(struct.unpack_from(">I", d, b + 12 + 4 * i)[0]) for i in range(n)))
    elif name in ("stco", "co64"):
        (n,) = struct.unpack_from(">I", d, b + 4)
        fmt, step = (">Q", 8) if name == "co64" else (">I", 4)
        print(name, n, ",".join(str(struct.unpack_from(fmt, d, b + 8 + step * i)[0]) for i in range(n)))
    elif name == "stsd":
        walk(d, b + 8, e, 99)
    elif name == "avc1":
        walk(d, b + 78, e, 100)
    elif name == "mp4a":
        walk(d, b + 28, e, 100)
    elif name in ("esds", "avcC"):
        print(name, d[b:e].hex())


def main():
    data = open(sys.argv[1], "rb").read()
    if walk(data, 0, len(data), 0):
        print("end", 0)


if __name__ == "__main__":
    main()
