#!/usr/bin/env python3
"""Query-string peer for the parameter map tests, on urllib.parse.parse_qsl.

Reads query strings from stdin, separated by NUL bytes, and prints one line per query: its pairs as
parse_qsl gives them (keep_blank_values=True, bytes kept as they are through Latin-1), each pair as
the hex of the name, ':' and the hex of the value, pairs separated by single blanks.
"""
import sys
from urllib.parse import parse_qsl


def main():
    data = sys.stdin.buffer.read()
    lines = []
    for query in data.split(b"\0"):
        pairs = parse_qsl(query.decode("latin-1"), keep_blank_values=True, encoding="latin-1")
        lines.append(" ".join("%s:%s" % (name.encode("latin-1").hex(), value.encode("latin-1").hex())
                              for name, value in pairs))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
