#!/usr/bin/env python3
"""The zlib peer of the compression tests: Python's own zlib module on files.

  zlib_peer.py compress LEVEL IN OUT        zlib stream of IN at LEVEL
  zlib_peer.py compress-dict DICT IN OUT    zlib stream of IN with a preset dictionary
  zlib_peer.py decompress IN OUT            the whole stream of IN must end properly
  zlib_peer.py header IN                    prints the two header bytes in hex
  zlib_peer.py raw-decompress BITS IN OUT   the deflate data of IN's zlib stream, inflated with a
                                            window of 2^BITS bytes, whatever window the header states
"""
import sys
import zlib


def main(argv):
    command = argv[1]
    if command == "compress":
        level, src, dst = int(argv[2]), argv[3], argv[4]
        with open(src, "rb") as f, open(dst, "wb") as g:
            g.write(zlib.compress(f.read(), level))
    elif command == "compress-dict":
        zdict, src, dst = argv[2].encode(), argv[3], argv[4]
        c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, zdict)
        with open(src, "rb") as f, open(dst, "wb") as g:
            g.write(c.compress(f.read()) + c.flush())
    elif command == "decompress":
        src, dst = argv[2], argv[3]
        d = zlib.decompressobj()
        with open(src, "rb") as f:
            out = d.decompress(f.read())
        if not d.eof:
            sys.stderr.write("stream did not end\n")
            return 2
        with open(dst, "wb") as g:
            g.write(out)
    elif command == "raw-decompress":
        bits, src, dst = int(argv[2]), argv[3], argv[4]
        d = zlib.decompressobj(-bits)
        with open(src, "rb") as f:
            out = d.decompress(f.read()[2:])
        if not d.eof or len(d.unused_data) != 4:  # the Adler-32 trailer follows the deflate data
            sys.stderr.write("deflate data did not end before the trailer\n")
            return 2
        with open(dst, "wb") as g:
            g.write(out)
    elif command == "header":
        with open(argv[2], "rb") as f:
            print(f.read(2).hex())
    else:
        sys.stderr.write("unknown command\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
