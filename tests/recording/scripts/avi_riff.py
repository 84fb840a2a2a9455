#!/usr/bin/env python3
"""Walks a RIFF AVI file with Python's struct module, for the C++ tests.

  avi_riff.py <file>
prints one line per element, depth-first:
  list <depth> <list type> <size> <offset>        a "RIFF" or "LIST" (offset of its four-character code)
  chunk <depth> <code> <size> <offset>            any other chunk
  avih <us per frame> <max bytes/s> <flags> <total frames> <streams> <width> <height>
  strh <type> <handler> <scale> <rate> <length> <sample size>
  auds <format tag> <channels> <rate> <avg bytes/s> <block align> <bits> <extra size>
  vids <width> <height> <planes> <bits> <compression>
  idx <code> <flags> <offset> <length>
and "end <bytes after the RIFF>" or "bad <offset>" when a size runs past its parent."""
import struct
import sys


def walk(data, start, end, depth):
    offset = start
    while offset + 8 <= end:
        code, size = struct.unpack_from("<4sI", data, offset)
        body = offset + 8
        if body + size > end:
            print("bad", offset)
            return False
        name = code.decode("latin-1")
        if name in ("RIFF", "LIST"):
            kind = data[body:body + 4].decode("latin-1")
            print("list", depth, kind, size, offset)
            if not walk(data, body + 4, body + size, depth + 1):
                return False
        else:
            print("chunk", depth, name, size, offset)
            describe(name, data, body, size)
        offset = body + size + (size & 1)
    return True


def describe(name, data, body, size):
    if name == "avih":
        f = struct.unpack_from("<10I", data, body)
        print("avih", f[0], f[1], f[3], f[4], f[6], f[8], f[9])
    elif name == "strh":
        kind, handler = struct.unpack_from("<4s4s", data, body)
        scale, rate, _start, length, _buffer, _quality, sample = struct.unpack_from("<7I", data, body + 20)
        print("strh", kind.decode(), handler.decode("latin-1").replace(" ", "_"), scale, rate, length, sample)
    elif name == "strf" and size >= 40 and struct.unpack_from("<I", data, body)[0] == 40:
        _, width, height, planes, bits, compression = struct.unpack_from("<IiiHH4s", data, body)
        print("vids", width, height, planes, bits, compression.decode("latin-1"))
    elif name == "strf":
        print("auds", *struct.unpack_from("<HHIIHHH", data, body))
    elif name == "idx1":
        for offset in range(body, body + size - 15, 16):
            code, flags, position, length = struct.unpack_from("<4sIII", data, offset)
            print("idx", code.decode("latin-1").replace("\0", "."), flags, position, length)


def main():
    data = open(sys.argv[1], "rb").read()
    code, size = struct.unpack_from("<4sI", data, 0)
    if code != b"RIFF" or walk(data, 0, min(len(data), 8 + size), 0):
        print("end", len(data) - 8 - size)


if __name__ == "__main__":
    main()
