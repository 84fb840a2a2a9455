#!/usr/bin/env python3
"""JSON peer for the JSON value tests, on Python's standard json module.

  json_peer.py canon              reads JSON documents from stdin, separated by NUL bytes, and prints
                                  each in one canonical form (sorted keys, ASCII escapes, no blanks),
                                  separated likewise; exits 1 when Python refuses one.
  json_peer.py emit SEED COUNT    prints COUNT random documents made from SEED, SEED+1, ... written by
                                  json.dumps with options chosen by the seed (indentation, ASCII or
                                  raw UTF-8), separated by NUL bytes.

Generated documents stay within what the system's values keep: integers within 64 bits, no null
member values (a null member is dropped on reading), no NaN or infinities.
"""
import json
import random
import sys


def canon(text):
    value = json.loads(text)
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":"))


def random_text(rng):
    pool = ["a", "Z", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", "\x7f",
            "\u00e9", "\u20ac", "\u4e2d", "\U0001F600", "\U00010437", "=", "&", "'", ";", "{", "]"]
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 12)))


def random_scalar(rng):
    kind = rng.randint(0, 6)
    if kind == 0:
        return rng.randint(-2**63, 2**63 - 1)
    if kind == 1:
        return rng.randint(-1000, 1000)
    if kind == 2:
        return rng.uniform(-180.0, 180.0)
    if kind == 3:
        return rng.choice([0.1, 1e-300, 5e-324, 1.7976931348623157e308, 1e21, -0.0, 1500.0, 2.5e-7])
    if kind == 4:
        return rng.choice([True, False])
    return random_text(rng)


def random_value(rng, depth):
    if depth > 4 or (depth > 0 and rng.random() < 0.4):
        return random_scalar(rng)
    if rng.random() < 0.5:
        return [random_value(rng, depth + 1) if rng.random() < 0.9 else None
                for _ in range(rng.randint(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def emit(seed):
    rng = random.Random(seed)
    value = {"doc": random_value(rng, 0), "seed": seed}
    indent = rng.choice([None, 2, "\t"])
    ensure_ascii = rng.choice([True, False])
    return json.dumps(value, indent=indent, ensure_ascii=ensure_ascii)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "canon":
        data = sys.stdin.buffer.read().decode("utf-8")
        try:
            sys.stdout.write("\0".join(canon(document) for document in data.split("\0")))
        except ValueError as error:
            sys.stderr.write("python refused the JSON: %s\n" % error)
            return 1
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "emit":
        first, count = int(sys.argv[2]), int(sys.argv[3])
        documents = [emit(seed) for seed in range(first, first + count)]
        sys.stdout.buffer.write("\0".join(documents).encode("utf-8"))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
