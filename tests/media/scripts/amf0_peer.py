#!/usr/bin/env python3
"""An AMF0 encoder of its own, written from the published AMF0 format, for the C++ tests to compare
with. Prints one line per case, "<name> <hex>", from the same values the C++ test builds.

Python values map to AMF0 as: float -> number, bool -> boolean, str/bytes -> string, dict (an
ordered list of pairs, wrapped in Object) -> object, ECMA -> ECMA array, list -> strict array,
None -> null, Undefined -> undefined."""
import struct
import sys


class Undefined:
    pass


class Object:
    def __init__(self, *pairs):
        self.pairs = list(pairs)


class ECMA:
    def __init__(self, *pairs):
        self.pairs = list(pairs)


def name_bytes(name):
    data = name.encode("utf-8") if isinstance(name, str) else name
    return struct.pack(">H", len(data)) + data


def encode(value):
    if value is None:
        return b"\x05"
    if isinstance(value, Undefined):
        return b"\x06"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, (str, bytes)):
        return b"\x02" + name_bytes(value)
    if isinstance(value, Object):
        return b"\x03" + b"".join(name_bytes(k) + encode(v) for k, v in value.pairs) + b"\x00\x00\x09"
    if isinstance(value, ECMA):
        return (b"\x08" + struct.pack(">I", len(value.pairs)) +
                b"".join(name_bytes(k) + encode(v) for k, v in value.pairs) + b"\x00\x00\x09")
    if isinstance(value, list):
        return b"\x0a" + struct.pack(">I", len(value)) + b"".join(encode(v) for v in value)
    raise TypeError(value)


def message(*values):
    return b"".join(encode(v) for v in values)


CASES = {
    "number_one": message(1.0),
    "number_negative": message(-0.5),
    "number_large": message(1e300),
    "boolean_true": message(True),
    "boolean_false": message(False),
    "string_abc": message("abc"),
    "string_empty": message(""),
    "string_utf8": message("Gr\u00fc\u00dfe"),
    "null": message(None),
    "undefined": message(Undefined()),
    "object_empty": message(Object()),
    "object_two": message(Object(("a", 1.0), ("b", "x"))),
    "ecma_two": message(ECMA(("width", 1280.0), ("height", 720.0))),
    "strict_array": message([1.0, "a", None, Undefined(), [True]]),
    "connect": message(
        "connect", 1.0,
        Object(("app", "live"), ("flashVer", "LNX 9,0,124,2"), ("tcUrl", "rtmp://127.0.0.1:12654/live"),
               ("fpad", False), ("capabilities", 15.0), ("audioCodecs", 4071.0), ("videoCodecs", 252.0),
               ("videoFunction", 1.0), ("objectEncoding", 0.0))),
    "onmetadata": message(
        "onMetaData",
        ECMA(("duration", 0.0), ("width", 1280.0), ("height", 720.0), ("videodatarate", 2500.0),
             ("framerate", 30.0), ("videocodecid", 7.0), ("audiodatarate", 128.0), ("audiosamplerate", 44100.0),
             ("audiosamplesize", 16.0), ("stereo", True), ("audiocodecid", 10.0), ("encoder", "Lavf59.27.100"),
             ("filesize", 0.0))),
    "nested": message(Object(("inner", Object(("list", [Object(("k", None))]))), ("after", 2.0))),
    "play": message("play", 4.0, None, "device_7_camera_1", -2000.0),
}

if __name__ == "__main__":
    names = sys.argv[1:] or sorted(CASES)
    for case in names:
        print(case, CASES[case].hex())
